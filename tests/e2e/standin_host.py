#!/usr/bin/env python3
"""A stand-in for the host's web endpoints, for browser tests without the real program.

It answers byte for byte the way the host's web server does: "HTTP/1.1 200 OK" and exactly
the three header lines Access-Control-Allow-Origin, Content-Length and Content-Type, for
every method (OPTIONS included) and path. Four listeners on 127.0.0.1: the "service" pair
(HTTP, HTTPS) and the "copy" pair of a user session. "QueryService" on a service port
answers the copy's URL of the same scheme (or nothing, with --empty-query).

Commands: getclientversion -> "standin <role> <scheme>", getlasterror -> "0",
echo -> the parameter object, textanswer -> a body that is not JSON, anything else -> null.

Prints one JSON line with the ports on stdout once listening; logs every request as a JSON
line (role, scheme, method, content type, body) to --log.
"""
import argparse
import json
import socket
import ssl
import sys
import threading

HEAD_LIMIT = 64 * 1024


def styled_value(value):
    # The host writes its answers in this layout (three-space indent, trailing line feed).
    return '{\n   "value" : ' + json.dumps(value, ensure_ascii=False) + '\n}\n'


def read_request(conn, pending):
    """Returns (head, body, pending) or None when the peer closed."""
    while b'\r\n\r\n' not in pending:
        if len(pending) > HEAD_LIMIT:
            return None
        chunk = conn.recv(4096)
        if not chunk:
            return None
        pending += chunk
    head, _, rest = pending.partition(b'\r\n\r\n')
    head = head.decode('latin-1')
    length = 0
    for line in head.split('\r\n')[1:]:
        name, _, value = line.partition(':')
        if name.strip().lower() == 'content-length':
            length = int(value.strip() or 0)
    while len(rest) < length:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        rest += chunk
    return head, rest[:length], rest[length:]


class StandIn:
    def __init__(self, cert, key, empty_query, log_path):
        self.empty_query = empty_query
        self.log_lock = threading.Lock()
        self.log = open(log_path, 'a', encoding='utf-8') if log_path else None
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        self.listeners = {}
        for role in ('service', 'copy'):
            for scheme in ('http', 'https'):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(('127.0.0.1', 0))
                s.listen(64)
                self.listeners[(role, scheme)] = s

    def port(self, role, scheme):
        return self.listeners[(role, scheme)].getsockname()[1]

    def answer(self, role, scheme, body):
        text = body.decode('utf-8', errors='replace')
        if text == 'QueryService':
            if role != 'service' or self.empty_query:
                return b''
            return f'{scheme}://127.0.0.1:{self.port("copy", scheme)}/'.encode()
        command, colon, params = text.partition(':')
        if not colon:
            return b''
        command = command.lower()
        try:
            params_obj = json.loads(params) if params.strip() else {}
        except ValueError:
            params_obj = {}
        if command == 'getclientversion':
            return styled_value(f'standin {role} {scheme}').encode()
        if command == 'getlasterror':
            return styled_value('0').encode()
        if command == 'echo':
            return styled_value(params_obj).encode()
        if command == 'textanswer':
            return b'<html>not json</html>'
        return b'null\n'

    def serve_connection(self, conn, role, scheme):
        try:
            if scheme == 'https':
                conn = self.tls.wrap_socket(conn, server_side=True)
            pending = b''
            while True:
                request = read_request(conn, pending)
                if request is None:
                    return
                head, body, pending = request
                method = head.split(' ', 1)[0]
                ctype = ''
                for line in head.split('\r\n')[1:]:
                    name, _, value = line.partition(':')
                    if name.strip().lower() == 'content-type':
                        ctype = value.strip()
                if self.log:
                    with self.log_lock:
                        self.log.write(json.dumps({'role': role, 'scheme': scheme, 'method': method,
                                                   'contentType': ctype,
                                                   'body': body.decode('utf-8', 'replace')}) + '\n')
                        self.log.flush()
                reply = self.answer(role, scheme, body)
                conn.sendall(b'HTTP/1.1 200 OK\r\n'
                             b'Access-Control-Allow-Origin: *\r\n'
                             b'Content-Length: ' + str(len(reply)).encode() + b'\r\n'
                             b'Content-Type: text/html;charset=UTF-8\r\n'
                             b'\r\n' + reply)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            conn.close()

    def accept_loop(self, role, scheme):
        listener = self.listeners[(role, scheme)]
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=self.serve_connection, args=(conn, role, scheme), daemon=True).start()

    def run(self):
        for role, scheme in self.listeners:
            threading.Thread(target=self.accept_loop, args=(role, scheme), daemon=True).start()
        print(json.dumps({f'{role}_{scheme}': self.port(role, scheme) for role, scheme in self.listeners}),
              flush=True)
        threading.Event().wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--cert', required=True)
    parser.add_argument('--key', required=True)
    parser.add_argument('--empty-query', action='store_true')
    parser.add_argument('--log')
    args = parser.parse_args()
    StandIn(args.cert, args.key, args.empty_query, args.log).run()


if __name__ == '__main__':
    sys.exit(main())
