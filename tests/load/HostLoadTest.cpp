// Load test of the whole host: the real service in a temporary state root, held for a bounded
// time under concurrent web commands over HTTP and HTTPS on keep-alive connections, pipe
// traffic (URL reports, policies, token queries, removals, malformed messages) from many
// clients, and user copies killed and restarted. Afterwards it checks that the service is
// still running and stops cleanly, that every request got a well-formed answer, and that
// the policy store holds exactly what the traffic left in it. Prints the figures.
//
// Usage: host_load_test [--seconds N]   (20 by default)

#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"
#include "IVYClientHost/IpcCommand.h"
#include "ipc/PipeIpc.h"
#include "platform/Session.h"
#include "platform/Socket.h"
#include "tests/host/HostTestSupport.h"
#include "tests/http/HttpTestSupport.h"
#include "tests/platform/PlatformTestSupport.h"

#include <json/json.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The load program runs in no login session: session 0, the service's own, for which no copy
// reports. So the service's answer to its "QueryService" is known: the URLs it reports for
// session 0 itself (as root, which may name any session).
constexpr uint32_t kOwnSessionId = 0;
// The URLs Execute reports for session 0; QueryService must answer the first on the HTTP port and
// the second on the HTTPS port.
const std::string kOwnHttpUrl = "http://127.0.0.1:61061/";
const std::string kOwnHttpsUrl = "https://127.0.0.1:61062/";
// The copies run for two login sessions of root's (the service starts no copy of its own
// for those).
constexpr size_t kCopySessionCount = 2;
// The sessions the pipe workers report made-up URLs for: above those of the copies' logins,
// so that the copies' own reports stand.
std::atomic<uint32_t> g_reportedSessionBase{100};
// The service's pipe endpoint in session 0; Exchange sends every pipe request here.
constexpr uint16_t kServicePipeObject = 10086;
// Time limit for each SendRequest, covering both the acknowledgement and the reply.
constexpr uint32_t kPipeTimeoutMs = 10000;

// ---------------------------------------------------------------- tallies and errors

enum Kind {
    WebVersion,
    WebLastError,
    WebQueryService,
    WebMalformed,
    PipeUrlReport,
    PipeSetPolicy,
    PipeGetToken,
    PipeRemovePolicy,
    PipeMalformed,
    CopyRestart,
    // Sizes the tallies and kKindNames; a new kind goes before it, with its name at the same
    // position.
    KindCount
};
// Indexed by Kind, in the order of the enum: used as the prefix of error messages and as the rows
// of the final table.
const char* const kKindNames[KindCount] = {
    "web getclientversion", "web getlasterror", "web QueryService", "web malformed bodies",
    "pipe 81/83 URL reports", "pipe 86 set policy", "pipe 87 get token", "pipe 91 remove policy",
    "pipe malformed messages", "user copy restarts"};

// Shared by every worker thread: the counters are atomic, and only firstErrors needs the lock.
struct Tally {
    std::atomic<uint64_t> answered[KindCount] = {};
    std::atomic<uint64_t> errors[KindCount] = {};
    std::mutex lock;
    std::vector<std::string> firstErrors;
    std::atomic<uint64_t> checkFailures{0};

    void Ok(Kind kind) { answered[kind]++; }
    void Error(Kind kind, const std::string& what)
    {
        errors[kind]++;
        Note(std::string(kKindNames[kind]) + ": " + what);
    }
    // A failed end-of-run check.
    void Fail(const std::string& what)
    {
        checkFailures++;
        Note("check: " + what);
    }
    void Note(const std::string& what)
    {
        std::lock_guard<std::mutex> hold(lock);
        // Keeps only the first 40 messages so a failing run prints a bounded list; the counters
        // still count every error.
        if (firstErrors.size() < 40)
            firstErrors.push_back(what);
    }
    // main reports FAIL whenever this is nonzero, so any counted error or failed check fails the
    // run.
    uint64_t TotalErrors() const
    {
        uint64_t total = checkFailures.load();
        for (const auto& e : errors)
            total += e.load();
        return total;
    }
};

Tally g_tally;

// Keeps a message on one line: at most 200 characters, CR and LF shown as escapes, and other
// control characters as '?'.
std::string Printable(const std::string& text)
{
    std::string out;
    for (char c : text.substr(0, 200)) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20)
            out += '?';
        else
            out += c;
    }
    return out;
}

// ---------------------------------------------------------------- web client

// One keep-alive connection to 127.0.0.1:port, plain or TLS.
class WebConnection {
public:
    // A null tls context means a plain TCP connection.
    WebConnection(uint16_t port, SSL_CTX* tls) : port(port), tls(tls) {}
    ~WebConnection() { Close(); }
    WebConnection(const WebConnection&) = delete;
    WebConnection& operator=(const WebConnection&) = delete;

    bool IsOpen() const { return fd.valid(); }

    bool Open()
    {
        // Reopening first drops the old socket, TLS session and any unread bytes.
        Close();
        fd = SocketConnectIPv4("127.0.0.1", port);
        if (!fd)
            return false;
        if (tls) {
            ssl = SSL_new(tls);
            // On any failure Close frees the SSL object and the socket, so a failed Open leaves
            // the connection closed.
            if (!ssl || SSL_set_fd(ssl, fd.get()) != 1 || SSL_connect(ssl) != 1) {
                Close();
                return false;
            }
        }
        return true;
    }

    void Close()
    {
        if (ssl) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        fd.reset();
        // Buffered bytes belong to the old connection and must not be read as the start of a new
        // response.
        pending.clear();
    }

    // POSTs `body` and reads one whole response (head and the body its Content-Length
    // declares). False with *problem set when the connection fails or the head is unusable.
    bool Post(const std::string& body, std::string* response, std::string* problem)
    {
        if (!SendAll(Request(body))) {
            *problem = "send failed";
            return false;
        }
        return ReadResponse(response, problem);
    }

    // Two requests in one write; their responses must come back whole and in order.
    bool PostPipelined(const std::string& first, const std::string& second, std::string* firstResponse,
                       std::string* secondResponse, std::string* problem)
    {
        if (!SendAll(Request(first) + Request(second))) {
            *problem = "send failed";
            return false;
        }
        // The second response is only read if the first one parsed; its bytes may already be in
        // pending from the first read.
        return ReadResponse(firstResponse, problem) && ReadResponse(secondResponse, problem);
    }

private:
    std::string Request(const std::string& body) const
    {
        // Content-Length is always sent, even for an empty body, so the server can always find
        // where the body ends.
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: " +
               std::to_string(body.size()) +
               "\r\nContent-Type: text/plain\r\n\r\n" + body;
    }

    bool ReadResponse(std::string* response, std::string* problem)
    {
        size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            // A head larger than 64 KiB, or a connection that ends before the blank line, is
            // counted as a failure instead of waiting forever.
            if (pending.size() > 65536 || !ReadMore()) {
                *problem = "no complete head: " + Printable(pending);
                return false;
            }
        }
        size_t at = pending.find("\r\nContent-Length: ");
        // A match after headEnd lies in the body, not the head. Because the search includes the
        // leading CRLF, the header must be exactly this case and cannot be the first line.
        if (at == std::string::npos || at > headEnd) {
            *problem = "no Content-Length: " + Printable(pending.substr(0, headEnd));
            return false;
        }
        // 18 is the length of "\r\nContent-Length: "; strtoul stops at the CR after the digits.
        size_t length = std::strtoul(pending.c_str() + at + 18, nullptr, 10);
        // For example, with headEnd at 60 and a length of 5, the response is 60 + 4 + 5 = 69 bytes
        // long.
        size_t total = headEnd + 4 + length;
        while (pending.size() < total) {
            if (!ReadMore()) {
                *problem = "body shorter than declared: " + Printable(pending);
                return false;
            }
        }
        *response = pending.substr(0, total);
        // Only this response is removed; bytes of a following pipelined response stay in pending
        // for the next ReadResponse.
        pending.erase(0, total);
        return true;
    }
    bool SendAll(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // SSL_write takes an int length; a result of zero or less is treated as a broken
            // connection either way.
            int n = ssl ? SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                        : SocketSend(fd.get(), bytes.data() + sent, bytes.size() - sent);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    bool ReadMore()
    {
        // TLS can hold decrypted bytes that do not show on the socket, so the wait is skipped when
        // SSL_pending reports some; otherwise up to 15 s is allowed for new data.
        if (!(ssl && SSL_pending(ssl) > 0) && SocketWait(fd.get(), false, 15000) != WaitStatus::Ready)
            return false;
        char chunk[4096];
        int n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : SocketRecv(fd.get(), chunk, sizeof chunk);
        if (n <= 0)
            return false;
        pending.append(chunk, static_cast<size_t>(n));
        return true;
    }

    uint16_t port;
    SSL_CTX* tls;
    ScopedFd fd;
    SSL* ssl = nullptr;
    std::string pending;
};

// Owns one TLS client context for one worker; it is freed with the worker.
struct TlsContext {
    TlsContext()
    {
        ctx = SSL_CTX_new(TLS_client_method());
        if (ctx)
            SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // loopback only; the key is the build's own
    }
    ~TlsContext() { SSL_CTX_free(ctx); }
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* ctx = nullptr;
};

// The body of a response whose head is exactly the server's four header lines; nullopt when
// the head is anything else.
std::optional<std::string> BodyOfWellFormed(const std::string& response)
{
    size_t headEnd = response.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return std::nullopt;
    std::string body = response.substr(headEnd + 4);
    // The whole response must equal the one ExpectedResponse builds for this body, so any
    // difference in the status line or the headers rejects it.
    if (response != ExpectedResponse(body))
        return std::nullopt;
    return body;
}

// A JSON object whose only member is "value", a string (decimal digits only when `digits`).
bool IsValueAnswer(const std::string& body, bool nonEmpty, bool digits)
{
    Json::Value parsed;
    Json::Reader reader;
    // The false argument tells jsoncpp not to keep comments. The answer must be an object with
    // exactly one member, "value", holding a string.
    if (!reader.parse(body, parsed, false) || !parsed.isObject() || parsed.size() != 1 || !parsed["value"].isString())
        return false;
    std::string value = parsed["value"].asString();
    if (nonEmpty && value.empty())
        return false;
    // A digits check refuses an empty value whatever nonEmpty says.
    if (digits && (value.empty() || value.find_first_not_of("0123456789") != std::string::npos))
        return false;
    return true;
}

// The check fields are lambdas without captures, which convert to plain function pointers.
struct WebCase {
    Kind kind;
    std::string body;
    // Checks the body of a well-formed answer; `https` says which endpoint answered.
    bool (*check)(const std::string& body, bool https);
};

const std::vector<WebCase>& WebCases()
{
    // A function-local static is built once, safely across threads; the workers only read it.
    static const std::vector<WebCase> cases = {
        {WebVersion, "getclientversion:{}", [](const std::string& b, bool) { return IsValueAnswer(b, true, false); }},
        {WebLastError, "getlasterror:{}", [](const std::string& b, bool) { return IsValueAnswer(b, true, true); }},
        {WebQueryService, "QueryService",
         [](const std::string& b, bool https) { return b == (https ? kOwnHttpsUrl : kOwnHttpUrl); }},
        // An unknown command answers null and a line feed.
        {WebMalformed, "nosuchcommand:{}", [](const std::string& b, bool) { return b == "null\n"; }},
        // Parameters that are not JSON: a command without required parameters still answers.
        {WebMalformed, "getclientversion:{\"unterminated",
         [](const std::string& b, bool) { return IsValueAnswer(b, true, false); }},
        // Neither QueryService nor a command: no answer body.
        {WebMalformed, "no colon in this body", [](const std::string& b, bool) { return b.empty(); }},
        {WebMalformed, "queryservice", [](const std::string& b, bool) { return b.empty(); }},
        {WebMalformed, "", [](const std::string& b, bool) { return b.empty(); }},
        {WebVersion, "GetClientVersion:{\"extra\":[1,2,3]}",
         [](const std::string& b, bool) { return IsValueAnswer(b, true, false); }},
        {WebLastError, "getlasterror:", [](const std::string& b, bool) { return IsValueAnswer(b, true, true); }},
    };
    return cases;
}

// Counts each answer exactly once: as malformed, as an unexpected body, or as answered.
void CheckWebAnswer(const WebCase& c, bool https, const std::string& response)
{
    std::optional<std::string> body = BodyOfWellFormed(response);
    if (!body)
        g_tally.Error(c.kind, "malformed response to " + c.body + ": " + Printable(response));
    else if (!c.check(*body, https))
        g_tally.Error(c.kind, std::string(https ? "https " : "http ") + "unexpected answer to " + c.body + ": " +
                                  Printable(*body));
    else
        g_tally.Ok(c.kind);
}

// Each worker has its own TLS context, connection and random sequence; the seed makes a worker's
// choice of requests repeatable.
void WebWorker(uint16_t port, bool https, unsigned seed, const std::atomic<bool>& stop)
{
    IgnoreBrokenPipeOnThisThread();
    TlsContext tls;
    WebConnection connection(port, https ? tls.ctx : nullptr);
    std::mt19937 random(seed);
    const auto& cases = WebCases();
    unsigned sinceConnect = 0;
    while (!stop.load()) {
        // New connections now and then, so the accept path and TLS handshakes run too.
        if (!connection.IsOpen() || sinceConnect >= 40 + random() % 40) {
            sinceConnect = 0;
            if (!connection.Open()) {
                // Connect failures are counted under WebVersion; the 50 ms pause keeps a dead port
                // from busy-looping.
                g_tally.Error(WebVersion, std::string(https ? "https" : "http") + " connect failed");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
        }
        const WebCase& c = cases[random() % cases.size()];
        std::string response, problem;
        ++sinceConnect;
        // About one request in 256 is sent pipelined with a second one.
        if (random() % 256 == 0) {
            const WebCase& next = cases[random() % cases.size()];
            std::string nextResponse;
            if (!connection.PostPipelined(c.body, next.body, &response, &nextResponse, &problem)) {
                g_tally.Error(c.kind, std::string(https ? "https " : "http ") + "pipelined " + c.body + ", " +
                                          next.body + ": " + problem);
                // After a failure, what is left in the stream cannot be trusted, so the next pass
                // opens a new connection.
                connection.Close();
                continue;
            }
            CheckWebAnswer(c, https, response);
            CheckWebAnswer(next, https, nextResponse);
            continue;
        }
        if (!connection.Post(c.body, &response, &problem)) {
            g_tally.Error(c.kind, std::string(https ? "https " : "http ") + c.body + ": " + problem);
            connection.Close();
            continue;
        }
        CheckWebAnswer(c, https, response);
    }
}

// ---------------------------------------------------------------- pipe client

void PutU32(std::string& out, uint32_t value)
{
    // Little-endian, least significant byte first, as in the pipe frame header.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void PutU16(std::string& out, uint16_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}
// The caller must make sure that at + 4 is within the bytes; for example, bytes 05 00 00 00 give
// 5.
uint32_t GetU32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return value;
}
// Widens each char as it stands, which is correct only for ASCII text.
std::string Utf16(const std::string& ascii)
{
    return WideToUtf16LE(std::wstring(ascii.begin(), ascii.end()));
}

// Builds {command, 0, body length} followed by the body, the same three fields Exchange reads back
// from a reply.
std::string Command(uint32_t command, const std::string& body)
{
    std::string message;
    PutU32(message, command);
    PutU32(message, 0);
    PutU32(message, static_cast<uint32_t>(body.size()));
    return message + body;
}

// 81/83: session id, URL size in bytes with the terminating zero, URL.
std::string UrlReport(uint32_t command, uint32_t session, const std::string& url)
{
    // The size counts the two zero bytes of the UTF-16 terminator: a 23-character URL gives 46 + 2
    // = 48.
    std::string text = Utf16(url) + std::string(2, '\0');
    std::string body;
    PutU32(body, session);
    PutU32(body, static_cast<uint32_t>(text.size()));
    return Command(command, body + text);
}

std::string PolicyXml(const std::string& token)
{
    return "<?xml version=\"1.0\"?><gateway><result errorcode=\"0\"/><oak_settings><token val=\"" + token +
           "\"/></oak_settings><client_settings/></gateway>";
}

// 86: the authentication envelope.
std::string SetPolicy(uint32_t pid, const std::string& gateway, const std::string& token)
{
    // Layout: pid, a zero field, the 16-bit byte length and UTF-16 text of the gateway, the same
    // for the local address, then the policy XML in UTF-16 with no length, running to the end of
    // the body.
    std::string body;
    PutU32(body, pid);
    PutU32(body, 0);
    std::string address = Utf16(gateway);
    PutU16(body, static_cast<uint16_t>(address.size()));
    body += address;
    std::string local = Utf16("127.0.0.1");
    PutU16(body, static_cast<uint16_t>(local.size()));
    body += local + Utf16(PolicyXml(token));
    return Command(IPC_CMD_SET_POLICY, body);
}

std::string GetToken(uint32_t pid, const std::string& gateway)
{
    std::string body;
    // Layout: pid, the 32-bit byte length of the gateway address, then the address in UTF-16.
    PutU32(body, pid);
    std::string address = Utf16(gateway);
    PutU32(body, static_cast<uint32_t>(address.size()));
    return Command(IPC_CMD_GET_TOKEN, body + address);
}

std::string RemovePolicy(const std::string& gateway)
{
    // The body is only the gateway address, with no length field.
    return Command(IPC_CMD_REMOVE_POLICY, Utf16(gateway));
}

struct IpcAnswer {
    uint32_t result = 0;
    std::string body;
};

// Sends one request to the service's endpoint; the answer when the acknowledgement came
// and the reply is a well-formed header {0, result, body length} with that many bytes.
std::optional<IpcAnswer> Exchange(CPipeIpc& pipe, const std::string& message, std::string* problem)
{
    CSmartBuffer reply;
    stPipeFrameHeader acknowledgement;
    uint32_t status = pipe.SendRequest(0, kServicePipeObject, message.data(), static_cast<uint32_t>(message.size()),
                                       &reply, kPipeTimeoutMs, &acknowledgement);
    char text[160];
    if (status != 0) {
        std::snprintf(text, sizeof text, "SendRequest 0x%X", status);
        *problem = text;
        return std::nullopt;
    }
    // The acknowledgement must echo the request kind with isRequest cleared and result 0; anything
    // else counts as a failed exchange even if a reply came.
    if (acknowledgement.isRequest != 0 || acknowledgement.result != 0 || acknowledgement.kind != PIPE_KIND_REQUEST) {
        std::snprintf(text, sizeof text, "acknowledgement kind %u isRequest %u result 0x%X", acknowledgement.kind,
                      acknowledgement.isRequest, static_cast<uint32_t>(acknowledgement.result));
        *problem = text;
        return std::nullopt;
    }
    std::string bytes(reinterpret_cast<const char*>(reply.GetData()), reply.GetSize());
    // The first field must be 0 and the third must equal the bytes that follow the header; for
    // example, a 6-byte body needs 6 there.
    if (bytes.size() < IPC_COMMAND_HEADER_SIZE || GetU32(bytes, 0) != 0 ||
        GetU32(bytes, 8) != bytes.size() - IPC_COMMAND_HEADER_SIZE) {
        *problem = "reply header malformed, " + std::to_string(bytes.size()) + " bytes";
        return std::nullopt;
    }
    // The command's result is the second field, at offset 4.
    return IpcAnswer{GetU32(bytes, 4), bytes.substr(IPC_COMMAND_HEADER_SIZE)};
}

// Tokens are UTF-16 in the reply; they are decoded to UTF-8 to compare with the ASCII tokens that
// were set.
std::string TokenText(const std::string& utf16)
{
    return WideToUtf8(Utf16LEToWide(utf16.data(), utf16.size()));
}

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// ---------------------------------------------------------------- policy traffic

// A gateway owned by one client thread: its requests run one after another, so the state
// the store must hold for it is known exactly after every reply.
struct OwnedGateway {
    // present and token model what the store must hold for this gateway; issued numbers the tokens
    // so each one set is different.
    std::string address;
    bool present = false;
    std::string token;
    unsigned issued = 0;
};

std::string OwnedAddress(unsigned client, unsigned index)
{
    return "10.77." + std::to_string(client) + "." + std::to_string(index + 1);
}
// Gateways that every client hammers at once: only the family of the token is known.
const std::vector<std::string> kSharedGateways = {"10.78.0.1", "10.78.0.2", "10.78.0.3"};
// SharedOperation accepts any token that begins with the gateway's own prefix.
std::string SharedTokenPrefix(const std::string& gateway) { return "shared-" + gateway + "-"; }
// Never named by any traffic: must never answer a token.
const std::string kUntouchedGateway = "10.80.0.1";

// Checks a 87 answer against the expected token ("" = none). Counts it.
void CheckToken(const std::optional<IpcAnswer>& answer, const std::string& problem, const std::string& gateway,
                const std::string& expected)
{
    if (!answer) {
        g_tally.Error(PipeGetToken, gateway + ": " + problem);
        return;
    }
    if (answer->result != 0) {
        g_tally.Error(PipeGetToken, gateway + ": result " + Hex(answer->result));
        return;
    }
    // An empty body decodes to "", which is the expected token when no policy exists.
    std::string token = TokenText(answer->body);
    if (token != expected)
        g_tally.Error(PipeGetToken, gateway + ": token '" + token + "', expected '" + expected + "'");
    else
        g_tally.Ok(PipeGetToken);
}

// 86 and 91 answer {0, 0, 0}.
void CheckEmptyReply(Kind kind, const std::optional<IpcAnswer>& answer, const std::string& problem,
                     const std::string& what)
{
    // Checked in this order: transport failure, an unexpected body, then the result code.
    if (!answer)
        g_tally.Error(kind, what + ": " + problem);
    else if (!answer->body.empty())
        g_tally.Error(kind, what + ": unexpected reply body");
    else if (answer->result == 0)
        g_tally.Ok(kind);
    else
        g_tally.Error(kind, what + ": result " + Hex(answer->result));
}

class PolicyClient {
public:
    // Seeds from 1000 up, apart from the web workers' (100 up) and the reporters' (500 up).
    PolicyClient(unsigned index, unsigned gatewayCount) : index(index), random(1000 + index)
    {
        for (unsigned i = 0; i < gatewayCount; ++i)
            gateways.push_back(OwnedGateway{OwnedAddress(index, i), false, std::string(), 0});
    }

    void Run(const std::atomic<bool>& stop)
    {
        while (!stop.load()) {
            unsigned pick = random() % 100;
            // About 15% shared operations; for the rest, pick % 10 chooses 0–3 set, 4–7 query, 8–9
            // remove.
            if (pick < 15)
                SharedOperation(random() % 3);
            else
                OwnedOperation(gateways[random() % gateways.size()], pick % 10);
        }
    }

    // The last, deterministic phase: 91, 86, or nothing, by the gateway's position.
    void Finish()
    {
        for (size_t i = 0; i < gateways.size(); ++i) {
            OwnedGateway& gateway = gateways[i];
            // Position i % 3: 0 ends without a policy, 1 ends with one (a new "final-" token only
            // if it had none), 2 keeps whatever the run left; each is then queried.
            if (i % 3 == 0)
                Remove(gateway);
            else if (i % 3 == 1)
                Set(gateway, "final-" + gateway.address);
            Query(gateway);
        }
    }

    // Every owned gateway answers exactly its model's token.
    void Verify()
    {
        // Runs after every client has finished, so no other thread can change a gateway between
        // the model and the query.
        for (OwnedGateway& gateway : gateways)
            Query(gateway);
    }

    size_t PresentCount() const
    {
        size_t count = 0;
        for (const OwnedGateway& gateway : gateways)
            count += gateway.present ? 1 : 0;
        return count;
    }

private:
    void OwnedOperation(OwnedGateway& gateway, unsigned pick)
    {
        if (pick < 4)
            Set(gateway, "tok-" + gateway.address + "-" + std::to_string(++gateway.issued));
        else if (pick < 8)
            Query(gateway);
        else
            Remove(gateway);
    }

    void Set(OwnedGateway& gateway, const std::string& token)
    {
        std::string problem;
        auto answer = Exchange(pipe, SetPolicy(ownPid, gateway.address, token), &problem);
        CheckEmptyReply(PipeSetPolicy, answer, problem, gateway.address);
        // A policy for a gateway that has one keeps its token; only the proxy block changes.
        if (answer && answer->result == 0 && !gateway.present) {
            gateway.present = true;
            gateway.token = token;
        }
    }

    void Remove(OwnedGateway& gateway)
    {
        std::string problem;
        auto answer = Exchange(pipe, RemovePolicy(gateway.address), &problem);
        CheckEmptyReply(PipeRemovePolicy, answer, problem, gateway.address);
        // The model is cleared only when the store confirms the removal.
        if (answer && answer->result == 0) {
            gateway.present = false;
            gateway.token.clear();
        }
    }

    void Query(OwnedGateway& gateway)
    {
        std::string problem;
        auto answer = Exchange(pipe, GetToken(ownPid, gateway.address), &problem);
        CheckToken(answer, problem, gateway.address, gateway.present ? gateway.token : std::string());
    }

    void SharedOperation(unsigned which)
    {
        const std::string& gateway = kSharedGateways[which];
        std::string problem;
        // The operation is drawn afresh here, independent of which gateway was picked.
        switch (random() % 3) {
        case 0: {
            // The client index and a random number make each shared token very likely unique while
            // keeping the gateway's prefix.
            std::string token = SharedTokenPrefix(gateway) + std::to_string(index) + "-" + std::to_string(random());
            CheckEmptyReply(PipeSetPolicy, Exchange(pipe, SetPolicy(ownPid, gateway, token), &problem), problem, gateway);
            break;
        }
        case 1: {
            auto answer = Exchange(pipe, GetToken(ownPid, gateway), &problem);
            // Others change it meanwhile: none, or one that was issued for this gateway.
            std::string token = answer ? TokenText(answer->body) : std::string();
            CheckToken(answer, problem, gateway, token.rfind(SharedTokenPrefix(gateway), 0) == 0 ? token : "");
            break;
        }
        default:
            CheckEmptyReply(PipeRemovePolicy, Exchange(pipe, RemovePolicy(gateway), &problem), problem, gateway);
        }
    }

    unsigned index;
    std::mt19937 random;
    // Every client sends this process's pid with 86 and 87.
    uint32_t ownPid = static_cast<uint32_t>(getpid());
    std::vector<OwnedGateway> gateways;
    // One CPipeIpc per client, used only by its own thread, so its requests run one after another.
    CPipeIpc pipe;
};

// URL reports for sessions nobody queries, and messages the router must refuse.
void ReporterWorker(unsigned index, const std::atomic<bool>& stop)
{
    CPipeIpc pipe;
    std::mt19937 random(500 + index);
    unsigned n = 0;
    while (!stop.load()) {
        ++n;
        std::string problem;
        // Nine passes in ten send a URL report; every tenth sends one of the messages the router
        // must refuse.
        if (n % 10 != 0) {
            // Sessions base to base + 4; Execute sets the base at least 100 above every login's
            // id, so the copies' own reports are never overwritten.
            uint32_t session = g_reportedSessionBase + random() % 5;
            // Odd passes report an HTTP URL, even ones an HTTPS URL.
            uint32_t command = n % 2 ? IPC_CMD_REPORT_HTTP_URL : IPC_CMD_REPORT_HTTPS_URL;
            std::string url = "http://127.0.0.1:" + std::to_string(20000 + n % 1000) + "/";
            auto answer = Exchange(pipe, UrlReport(command, session, url), &problem);
            if (!answer)
                g_tally.Error(PipeUrlReport, problem);
            else if (answer->result != 0 || !answer->body.empty())
                g_tally.Error(PipeUrlReport, "result " + Hex(answer->result));
            else
                g_tally.Ok(PipeUrlReport);
            continue;
        }
        // Short message, unknown command, and a policy envelope without a gateway address.
        struct Case {
            std::string message;
            uint32_t expected;
        };
        std::string noAddress;
        // An envelope with a zero-length gateway address; the service is expected to answer it
        // with result 0.
        PutU32(noAddress, static_cast<uint32_t>(getpid()));
        PutU32(noAddress, 0);
        PutU16(noAddress, 0);
        const Case cases[] = {
            {std::string(11, '\x51'), IPC_E_SHORT_MESSAGE},
            {Command(82, "body"), IPC_E_NO_HANDLER},
            {Command(IPC_CMD_SET_POLICY, noAddress), 0u},
        };
        // n is a multiple of 10 here, so the cases cycle 1, 2, 0: n = 10 picks the unknown
        // command, 20 the empty address, 30 the short message.
        const Case& c = cases[(n / 10) % 3];
        auto answer = Exchange(pipe, c.message, &problem);
        if (!answer)
            g_tally.Error(PipeMalformed, problem);
        else if (answer->result != c.expected || !answer->body.empty())
            g_tally.Error(PipeMalformed, "result " + Hex(answer->result) + ", expected " + Hex(c.expected));
        else
            g_tally.Ok(PipeMalformed);
    }
}

// ---------------------------------------------------------------- processes

struct ProcessFigures {
    long rssKb = -1;
    long threads = -1;
};

ProcessFigures ReadFigures(int pid)
{
    ProcessFigures figures;
    std::string status = ReadTextFile("/proc/" + std::to_string(pid) + "/status");
    auto field = [&](const std::string& name) -> long {
        // Searching with the leading newline matches only a field name at the start of a line; +2
        // skips the newline and the colon, and strtol skips the spaces. -1 means the field was not
        // found.
        size_t at = status.find("\n" + name + ":");
        return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
    };
    figures.rssKb = field("VmRSS");
    figures.threads = field("Threads");
    return figures;
}

class LoadRun {
public:
    // self is this program's own path, run again inside a login to ask QueryService from there.
    LoadRun(std::string self, int seconds) : self(std::move(self)), seconds(seconds) {}
    int Execute();
    // The service's resident memory and thread count at the labelled moments.
    const std::vector<std::pair<std::string, ProcessFigures>>& Figures() const { return figures; }
    // The tail of the service's standard output and error (sanitizer reports end up there).
    void ShowServiceOutput() const;

private:
    bool StartService();
    // The copy for login `index`, and what a process in that login asks the service.
    ChildProcess StartCopy(size_t index);
    std::string QueryServiceAs(size_t index);
    bool CopyServes(size_t index);
    void ChurnCopies(const std::atomic<bool>& stop);
    void Report(const char* label, const ProcessFigures& figures);

    std::string self;
    int seconds;
    TempRoot root;
    std::string binary;
    ChildProcess service;
    // Guards copies while ChurnCopies restarts them during the load.
    std::mutex copiesLock;
    std::map<size_t, ChildProcess> copies;
    std::vector<std::unique_ptr<platformtest::Login>> logins;
    // Numbers the query output files so each QueryServiceAs call writes a file of its own.
    int outputs = 0;
    std::vector<std::pair<std::string, ProcessFigures>> figures;
};

bool LoadRun::StartService()
{
    // Another test's service may still hold the fixed ports for a moment.
    if (!WaitUntil([] { return !CanConnect(10086) && !CanConnect(10087); }, 60000)) {
        g_tally.Fail("ports 10086/10087 stay held by another process");
        return false;
    }
    binary = InstallBinaryCopy(IVY_HOST_BINARY, root.Join("bin"));
    std::error_code ignored;
    // The component library is copied next to the host binary; an error is ignored here, and a
    // missing library would show up as the service not coming up.
    std::filesystem::copy_file(IVY_COMPONENT_LIBRARY, root.Join("bin/libIVYClient.so"),
                               std::filesystem::copy_options::overwrite_existing, ignored);
    ChildProcess reg = StartProcess(binary, {"-RegServer"}, root.ChildEnvironment(), root.Join("regserver.out"));
    std::optional<int> status = WaitForExit(reg, 30000);
    // Killed and reaped whatever happened, so a -RegServer that timed out is not left running.
    KillAndReap(reg);
    // Both a time-out (no status) and a nonzero exit fail.
    if (status != std::optional<int>(0)) {
        g_tally.Fail("-RegServer did not end with 0");
        return false;
    }
    service = StartProcess(binary, {}, root.ChildEnvironment(), root.Join("service.out"));
    // The service counts as up only when both ports accept connections and its pipe exists.
    if (!WaitUntil([] { return CanConnect(10086) && CanConnect(10087) && CPipeIpc::PipeExists(0, kServicePipeObject); },
                   20000)) {
        g_tally.Fail("the service did not come up on 10086/10087 and its pipe");
        return false;
    }
    return true;
}

ChildProcess LoadRun::StartCopy(size_t index)
{
    auto env = root.ChildEnvironment();
    // The copy learns its login session through this variable.
    env[kAssignedSessionVariable] = std::to_string(logins.at(index)->Id());
    return StartProcess(binary, {"-UserProcess"}, env, root.Join("copy-" + std::to_string(index) + ".out"));
}

// What the service answers "QueryService" on its HTTP port for a caller in login `index`: a
// copy of this program started in that login asks.
std::string LoadRun::QueryServiceAs(size_t index)
{
    std::vector<std::string> environment;
    // Login::Run takes the environment as NAME=VALUE strings.
    for (const auto& [name, value] : root.ChildEnvironment())
        environment.push_back(name + "=" + value);
    std::string output = root.Join("query-" + std::to_string(++outputs));
    const std::optional<int> status =
        logins.at(index)->Run({self, "--query-service", "10086"}, environment, 0, output, 20000);
    // A failed or timed-out query returns a text that CopyServes rejects by its prefix.
    return status == std::optional<int>(0) ? ReadTextFile(output) : "<query failed>";
}

// The URL the service names for the session is served by a running copy.
bool LoadRun::CopyServes(size_t index)
{
    std::string url = QueryServiceAs(index);
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0 || url.back() != '/')
        return false;
    uint16_t port = static_cast<uint16_t>(std::atoi(url.c_str() + prefix.size()));
    // atoi stops at the '/'. Port 0 means no number, and 10086 is the service's own port, not a
    // copy's.
    if (port == 0 || port == 10086)
        return false;
    WebConnection connection(port, nullptr);
    std::string response, problem;
    if (!connection.Open() || !connection.Post("getclientversion:{}", &response, &problem))
        return false;
    auto body = BodyOfWellFormed(response);
    return body && IsValueAnswer(*body, true, false);
}

void LoadRun::ChurnCopies(const std::atomic<bool>& stop)
{
    unsigned turn = 0;
    for (;;) {
        // Waits 2.5 s in 50 ms steps, so a stop is noticed within 50 ms.
        for (int waited = 0; waited < 2500 && !stop.load(); waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stop.load())
            return;
        // Alternates between the logins, one restart each turn.
        const size_t session = turn++ % kCopySessionCount;
        std::lock_guard<std::mutex> hold(copiesLock);
        ChildProcess& copy = copies[session];
        // A copy that ended before it was killed counts as an error, but it is still restarted.
        if (!IsRunning(copy))
            g_tally.Error(CopyRestart, "the copy of login " + std::to_string(session) + " ended by itself");
        // The copy is killed and restarted under the lock, so no one sees a half-replaced entry.
        KillAndReap(copy);
        copy = StartCopy(session);
        if (copy.pid > 0)
            g_tally.Ok(CopyRestart);
        else
            g_tally.Error(CopyRestart, "could not start a copy");
    }
}

void LoadRun::Report(const char* label, const ProcessFigures& f)
{
    figures.emplace_back(label, f);
}

int LoadRun::Execute()
{
    for (size_t i = 0; i < kCopySessionCount; ++i) {
        // Login 0 is made for root; failing to make it means the program lacks the rights it
        // needs.
        logins.push_back(std::make_unique<platformtest::Login>(0));
        if (!logins.back()->Made()) {
            g_tally.Fail("a login session cannot be made here (the load test needs root)");
            return 1;
        }
        // Keeps the reported sessions at least 100 above every login's id.
        g_reportedSessionBase = std::max(g_reportedSessionBase.load(), logins.back()->Id() + 100);
    }
    if (!StartService())
        return 1;
    // A second to settle, so "idle after start" is not taken mid-start-up.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Report("idle after start", ReadFigures(service.pid));

    // The policy commands are served: a first 87 answers with result 0.
    {
        CPipeIpc pipe;
        std::string problem;
        // The untouched gateway has no policy, so a working service answers result 0 with no
        // token; anything else ends the run early.
        auto answer = Exchange(pipe, GetToken(static_cast<uint32_t>(getpid()), kUntouchedGateway), &problem);
        if (!answer) {
            g_tally.Fail("first 87: " + problem);
            return 1;
        }
        if (answer->result != 0) {
            g_tally.Fail("first 87: result " + Hex(answer->result));
            return 1;
        }
        // This session's URLs: the known answer of QueryService to this program.
        for (auto [command, url] : {std::pair{IPC_CMD_REPORT_HTTP_URL, kOwnHttpUrl}, std::pair{IPC_CMD_REPORT_HTTPS_URL, kOwnHttpsUrl}}) {
            auto reported = Exchange(pipe, UrlReport(command, kOwnSessionId, url), &problem);
            if (!reported || reported->result != 0) {
                g_tally.Fail("reporting this session's URL: " + problem);
                return 1;
            }
        }
    }

    for (size_t session = 0; session < kCopySessionCount; ++session)
        copies[session] = StartCopy(session);
    // A copy not found within 20 s is recorded as a failure, but the run goes on.
    for (size_t session = 0; session < kCopySessionCount; ++session)
        if (!WaitUntil([&] { return CopyServes(session); }, 20000))
            g_tally.Fail("the copy of login " + std::to_string(session) + " is not found through the service");

    // Two gateways registered by a process that exits mid-run; the second also by this one.
    ChildProcess sleeper = StartProcess("/bin/sleep", {"600"}, root.ChildEnvironment());
    const uint32_t sleeperPid = static_cast<uint32_t>(sleeper.pid);
    const std::string watchedAlone = "10.79.0.1", watchedShared = "10.79.0.2";
    CPipeIpc watchPipe;
    {
        std::string problem;
        for (const std::string& gateway : {watchedAlone, watchedShared})
            CheckEmptyReply(PipeSetPolicy, Exchange(watchPipe, SetPolicy(sleeperPid, gateway, "watch-" + gateway), &problem),
                            problem, gateway);
        // The query uses this program's pid and must see the token registered under the sleeper's
        // pid.
        CheckToken(Exchange(watchPipe, GetToken(static_cast<uint32_t>(getpid()), watchedShared), &problem), problem,
                   watchedShared, "watch-" + watchedShared);
    }

    const ProcessFigures beforeLoad = ReadFigures(service.pid);
    Report("before load", beforeLoad);
    std::printf("load: %d s\n", seconds);
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<PolicyClient>> policyClients;
    // Six clients with 12 gateways each, 72 owned gateways in all.
    for (unsigned i = 0; i < 6; ++i)
        policyClients.push_back(std::make_unique<PolicyClient>(i, 12));
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i)
        threads.emplace_back(WebWorker, i % 2 ? 10087 : 10086, i % 2 == 1, 100 + i, std::cref(stop));
    for (unsigned i = 0; i < 2; ++i)
        threads.emplace_back(ReporterWorker, i, std::cref(stop));
    for (auto& client : policyClients)
        threads.emplace_back([&client, &stop] { client->Run(stop); });
    threads.emplace_back([this, &stop] { ChurnCopies(stop); });

    auto started = std::chrono::steady_clock::now();
    bool serviceDied = false;
    bool sleeperKilled = false;
    // Polls every 200 ms for the set duration and stops early if the service dies.
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!IsRunning(service)) {
            serviceDied = true;
            break;
        }
        // Killed once past half time, so the watch has the second half of the run to drop the
        // sleeper's gateway.
        if (!sleeperKilled && std::chrono::steady_clock::now() - started > std::chrono::seconds(seconds) / 2) {
            KillAndReap(sleeper);
            sleeperKilled = true;
        }
    }
    // Workers check stop only between requests, so each finishes the one in flight before its
    // thread is joined.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    // Covers the case where the loop ended before half time.
    KillAndReap(sleeper);
    if (serviceDied) {
        // Waits a moment to collect the dead service's exit status for the message.
        std::optional<int> status = WaitForExit(service, 1000);
        g_tally.Fail("the service ended during the load, status " + (status ? std::to_string(*status) : "?"));
        return 1;
    }
    Report("right after load", ReadFigures(service.pid));

    {
        // The deterministic last phase, then every gateway once more.
        for (auto& client : policyClients)
            client->Finish();
        for (auto& client : policyClients)
            client->Verify();
        CPipeIpc pipe;
        std::string problem;
        // Each shared gateway is removed first, so the following set creates a fresh policy; only
        // indices 0 and 2 get one.
        for (size_t i = 0; i < kSharedGateways.size(); ++i) {
            const std::string& gateway = kSharedGateways[i];
            CheckEmptyReply(PipeRemovePolicy, Exchange(pipe, RemovePolicy(gateway), &problem), problem, gateway);
            if (i % 2 == 0)
                CheckEmptyReply(PipeSetPolicy, Exchange(pipe, SetPolicy(getpid(), gateway, "final-" + gateway), &problem),
                                problem, gateway);
        }
        for (size_t i = 0; i < kSharedGateways.size(); ++i)
            CheckToken(Exchange(pipe, GetToken(getpid(), kSharedGateways[i]), &problem), problem, kSharedGateways[i],
                       i % 2 == 0 ? "final-" + kSharedGateways[i] : "");
        CheckToken(Exchange(pipe, GetToken(getpid(), kUntouchedGateway), &problem), problem, kUntouchedGateway, "");

        // The watch drops the gateway whose only process ended; the one this program also
        // registered stays.
        bool dropped = WaitUntil(
            [&] {
                auto answer = Exchange(pipe, GetToken(sleeperPid, watchedAlone), &problem);
                return answer && answer->result == 0 && answer->body.empty();
            },
            10000);
        if (!dropped)
            g_tally.Fail(watchedAlone + " kept its policy after its only process ended");
        CheckToken(Exchange(pipe, GetToken(getpid(), watchedShared), &problem), problem, watchedShared,
                   "watch-" + watchedShared);
        size_t present = 0;
        for (auto& client : policyClients)
            present += client->PresentCount();
        // (3 + 1) / 2 = 2: the shared gateways at indices 0 and 2 still hold a policy.
        std::printf("policy store after the run: %zu of %zu owned gateways hold a policy, %zu shared, 1 watched\n",
                    present, policyClients.size() * 12, (kSharedGateways.size() + 1) / 2);
    }

    // The copies restarted last are found through the service and serve.
    for (size_t session = 0; session < kCopySessionCount; ++session)
        if (!WaitUntil([&] { return CopyServes(session); }, 20000))
            g_tally.Fail("after the churn, the copy of login " + std::to_string(session) +
                         " is not found through the service");

    // The web workers of closed connections end: the thread count comes back.
    const long baseline = beforeLoad.threads;
    // The thread count must fall back to the before-load figure within 10 s.
    if (!WaitUntil([&] { return ReadFigures(service.pid).threads <= baseline; }, 10000))
        g_tally.Fail("service threads stay above " + std::to_string(baseline) + ": " +
                     std::to_string(ReadFigures(service.pid).threads));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Report("idle after load", ReadFigures(service.pid));

    // The copies are stopped before the service, so only the service itself is left to shut down.
    for (auto& [session, copy] : copies)
        KillAndReap(copy);
    if (!IsRunning(service)) {
        g_tally.Fail("the service is not running at the end");
        return 1;
    }
    // SIGTERM must end the service with 0 within 20 s; KillAndReap still cleans up after a
    // time-out.
    kill(service.pid, SIGTERM);
    std::optional<int> status = WaitForExit(service, 20000);
    if (status != std::optional<int>(0))
        g_tally.Fail("the service did not end with 0 on SIGTERM: " + (status ? std::to_string(*status) : "time-out"));
    KillAndReap(service);
    return 0;
}

void LoadRun::ShowServiceOutput() const
{
    std::string output = ReadTextFile(root.Join("service.out"));
    // Only the last 4000 bytes are shown.
    if (output.size() > 4000)
        output = output.substr(output.size() - 4000);
    std::printf("--- end of the service's output ---\n%s\n---\n", output.c_str());
}

// The mode QueryServiceAs runs inside a login: the body is written raw, with no newline, so the
// caller reads the URL exactly.
int QueryServiceMain(uint16_t port)
{
    WebConnection connection(port, nullptr);
    std::string response, problem;
    if (!connection.Open() || !connection.Post("QueryService", &response, &problem))
        return 1;
    auto body = BodyOfWellFormed(response);
    if (!body)
        return 1;
    std::fwrite(body->data(), 1, body->size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Ignored process-wide, so a write to a closed socket returns an error instead of ending the
    // program.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::strcmp(argv[1], "--query-service") == 0)
        return QueryServiceMain(static_cast<uint16_t>(std::atoi(argv[2])));

    int seconds = 20;
    // i + 1 < argc skips a trailing --seconds that has no value; values below 1 become 1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, std::atoi(argv[++i]));

    int status;
    {
        // The run lives in this block, so it is destroyed, with its temporary root and child
        // handles, before the error list is printed.
        LoadRun run(std::filesystem::read_symlink("/proc/self/exe").string(), seconds);
        status = run.Execute();
        std::printf("\n%-26s %10s %8s\n", "requests", "answered", "errors");
        for (int kind = 0; kind < KindCount; ++kind)
            std::printf("%-26s %10llu %8llu\n", kKindNames[kind],
                        static_cast<unsigned long long>(g_tally.answered[kind].load()),
                        static_cast<unsigned long long>(g_tally.errors[kind].load()));
        std::printf("\n%-20s %12s %8s\n", "service", "VmRSS kB", "threads");
        for (const auto& [label, f] : run.Figures())
            std::printf("%-20s %12ld %8ld\n", label.c_str(), f.rssKb, f.threads);
        // The service's output is shown on any failure, since sanitizer reports end up there.
        if (status != 0 || g_tally.TotalErrors() != 0)
            run.ShowServiceOutput();
    }
    for (const std::string& error : g_tally.firstErrors)
        std::printf("ERROR %s\n", error.c_str());
    bool ok = status == 0 && g_tally.TotalErrors() == 0;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
