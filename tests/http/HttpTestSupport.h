#pragma once
// Plain-socket helpers for the web server tests.

#include "platform/Socket.h"

#include <string>

// True once `response` holds a whole response: the head and the body its Content-Length declares.
inline bool IsWholeResponse(const std::string& response)
{
    size_t headEnd = response.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    size_t at = response.find("Content-Length: ");
    size_t length = at == std::string::npos || at > headEnd ? 0 : std::stoul(response.substr(at + 16));
    return response.size() >= headEnd + 4 + length;
}

// Reads one whole response from a socket, and not a byte of the next one (answers to
// pipelined requests may arrive in one segment); what arrived so far when the peer closes
// or fails first.
inline std::string ReadResponse(int fd)
{
    std::string response;
    char byte = 0;
    while (!IsWholeResponse(response)) {
        int n = SocketRecv(fd, &byte, 1);
        if (n <= 0)
            return response;
        response.push_back(byte);
    }
    return response;
}

inline bool SendText(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        int n = SocketSend(fd, text.data() + sent, text.size() - sent);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

inline std::string ExpectedResponse(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html;charset=UTF-8\r\n\r\n" + body;
}
