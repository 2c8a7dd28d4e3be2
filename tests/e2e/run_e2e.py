#!/usr/bin/env python3
"""End-to-end browser test of the web client and demo page (web/) in headless Chromium.

  run_e2e.py --stand-in             the page against tests/e2e/standin_host.py (any user)
  run_e2e.py --host build/IVYClientHost
                                    as root: the real service in a temporary state root, a
                                    login session of uid 65534, the session's copy started by
                                    the service, and the browser inside that session
  run_e2e.py --host-trust build/IVYClientHost
                                    the same, with a browser that has no certificate flag: it
                                    trusts the host because the copy set up ~/.pki/nssdb

The browser is driven through chromedriver (WebDriver over HTTP, standard library only).
It trusts exactly the host's key (--ignore-certificate-errors-spki-list with the key of the
certificate that IVYCertExport prints; the stand-in's own key in stand-in mode).
The demo page is served by a static server on its own loopback port, so every call to the
host is a cross-origin request, as it is for a real web page.

Exit status: 0 passed, 1 failed, 77 skipped (not root, or no chromium/chromedriver).
Every process the test starts is stopped by its pid at the end, also on failure.
"""
import argparse
import base64
import functools
import hashlib
import http.server
import json
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
NOBODY = 65534
SERVICE_HTTP_PORT = 10086
SERVICE_HTTPS_PORT = 10087
ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf'
CHROME_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--disable-dev-shm-usage']


class Failure(Exception):
    pass


def log(msg):
    print(f'[e2e {time.strftime("%H:%M:%S")}] {msg}', flush=True)


def check(cond, what):
    if not cond:
        raise Failure(what)
    log(f'ok: {what}')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(('127.0.0.1', port))
            return True
        except OSError:
            return False


def wait_until(what, predicate, timeout, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f'timed out after {timeout} s waiting for {what}')
        time.sleep(interval)


def post(url, body, timeout=10):
    """POSTs like the page does and returns the answer's bytes (certificate not checked)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    req = urllib.request.Request(url, data=body.encode(), method='POST',
                                 headers={'Content-Type': 'text/plain;charset=UTF-8'})
    with urllib.request.urlopen(req, timeout=timeout, context=ctx) as resp:
        return resp.read()


# --- processes ---------------------------------------------------------------------------

def read_proc(pid, name):
    try:
        with open(f'/proc/{pid}/{name}', 'rb') as f:
            return f.read()
    except OSError:
        return None


def parent_of(pid):
    stat = read_proc(pid, 'stat')
    if not stat:
        return None
    # the command name may hold spaces and ")": the fields follow the last ")"
    return int(stat[stat.rindex(b')') + 2:].split()[1])


def all_pids():
    return [int(p) for p in os.listdir('/proc') if p.isdigit()]


def descendants(roots):
    children = {}
    for pid in all_pids():
        ppid = parent_of(pid)
        if ppid is not None:
            children.setdefault(ppid, []).append(pid)
    found, todo = [], list(roots)
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            found.append(child)
            todo.append(child)
    return found


def exe_of(pid):
    try:
        return os.readlink(f'/proc/{pid}/exe')
    except OSError:
        return None


class Processes:
    """Everything this test starts; stop_all() kills each by pid, children first seen too."""

    def __init__(self):
        self.popens = []
        self.extra_pids = set()
        self.exe_paths = []   # programs only this test runs (copied into its state root)

    def start(self, name, argv, **kw):
        log(f'start {name}: {" ".join(argv)}')
        p = subprocess.Popen(argv, **kw)
        p.name = name
        self.popens.append(p)
        return p

    def stop_all(self):
        roots = [p.pid for p in self.popens if p.poll() is None]
        victims = set(roots) | set(descendants(roots)) | self.extra_pids
        for path in self.exe_paths:
            victims |= {pid for pid in all_pids() if exe_of(pid) == path}
        victims |= set(descendants(victims))
        for pid in sorted(victims):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in self.popens:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                log(f'{p.name} (pid {p.pid}) did not end')


def listener_of(port):
    """pid of the process that listens on 127.0.0.1:port, or None."""
    inodes = set()
    for table in ('/proc/net/tcp',):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                local, state, inode = cols[1], cols[3], cols[9]
                if state == '0A' and int(local.split(':')[1], 16) == port:
                    inodes.add(f'socket:[{inode}]')
    for pid in all_pids():
        try:
            for fd in os.listdir(f'/proc/{pid}/fd'):
                try:
                    if os.readlink(f'/proc/{pid}/fd/{fd}') in inodes:
                        return pid
                except OSError:
                    pass
        except OSError:
            pass
    return None


def environ_of(pid):
    raw = read_proc(pid, 'environ') or b''
    return dict(item.split(b'=', 1) for item in raw.split(b'\0') if b'=' in item)


def real_uid_of(pid):
    status = (read_proc(pid, 'status') or b'').decode()
    m = re.search(r'^Uid:\s+(\d+)', status, re.M)
    return int(m.group(1)) if m else None


# --- static server for the page ----------------------------------------------------------

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_web(directory):
    handler = functools.partial(QuietHandler, directory=directory)
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# --- WebDriver ---------------------------------------------------------------------------

class Browser:
    """Headless Chromium under chromedriver; as_user runs both as that uid. trusted_spki None:
    no certificate flag, the browser trusts what its user's NSS database trusts."""

    def __init__(self, procs, workdir, env, trusted_spki, as_user=None, extra_args=()):
        self.port = free_port()
        self.profile = os.path.join(workdir, 'profile')
        os.makedirs(self.profile, exist_ok=True)
        prefix = []
        if as_user is not None:
            os.chown(workdir, as_user, as_user)
            os.chown(self.profile, as_user, as_user)
            prefix = ['setpriv', f'--reuid={as_user}', f'--regid={as_user}', '--clear-groups']
        self.log_path = os.path.join(workdir, 'chromedriver.log')
        argv = prefix + ['chromedriver', f'--port={self.port}', f'--log-path={self.log_path}']
        if getattr(env, 'login', None) is not None:
            # inside the login session, as the user's browser would be
            self.proc = env.login.spawn(argv, env)
        else:
            self.proc = procs.start('chromedriver', argv, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        self.base = f'http://127.0.0.1:{self.port}'
        wait_until('chromedriver', lambda: self._ready(), 30)
        caps = {'capabilities': {'alwaysMatch': {
            'browserName': 'chrome',
            'goog:chromeOptions': {'binary': shutil.which('chromium') or '/usr/bin/chromium',
                                   'args': CHROME_FLAGS + [f'--user-data-dir={self.profile}'] +
                                           ([f'--ignore-certificate-errors-spki-list={trusted_spki}']
                                            if trusted_spki else []) + list(extra_args)},
        }}}
        self.session = self._call('POST', '/session', caps, timeout=90)['sessionId']
        log(f'browser session {self.session}')

    def _ready(self):
        try:
            with urllib.request.urlopen(self.base + '/status', timeout=2) as r:
                return json.load(r)['value'].get('ready')
        except (OSError, ValueError):
            if self.proc.poll() is not None:
                raise Failure(f'chromedriver exited with {self.proc.returncode}')
            return False

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.load(r)['value']
        except urllib.error.HTTPError as e:
            raise Failure(f'WebDriver {method} {path}: {e.read().decode(errors="replace")[:500]}')

    def _s(self, path):
        return f'/session/{self.session}{path}'

    def open(self, url):
        self._call('POST', self._s('/url'), {'url': url})

    def js(self, script, *args):
        return self._call('POST', self._s('/execute/sync'), {'script': script, 'args': list(args)})

    def text(self, element_id):
        return self.js('const e = document.getElementById(arguments[0]); return e ? e.textContent : null;',
                       element_id)

    def element(self, element_id):
        return self._call('POST', self._s('/element'),
                          {'using': 'css selector', 'value': f'#{element_id}'})[ELEMENT_KEY]

    def type_into(self, element_id, text):
        el = self.element(element_id)
        self._call('POST', self._s(f'/element/{el}/clear'), {})
        self._call('POST', self._s(f'/element/{el}/value'), {'text': text})

    def click(self, element_id):
        self._call('POST', self._s(f'/element/{self.element(element_id)}/click'), {})

    def quit(self):
        try:
            self._call('DELETE', self._s(''), timeout=20)
        except (Failure, OSError):
            pass


# --- the demo page -----------------------------------------------------------------------

def load_demo(browser, page_url, query):
    browser.open(f'{page_url}?{query}')
    wait_until('the demo page to finish loading', lambda: browser.text('state') == 'ready', 30)
    return {k: browser.text(k) for k in ('endpoint', 'endpoint-source', 'client-version',
                                          'client-version-error')}


def run_form(browser, command, params='{}'):
    """Runs one command through the form with real typing and a click; returns (answer, error)."""
    before = int(browser.text('answer-count'))
    browser.type_into('command-name', command)
    browser.type_into('command-params', params)
    browser.click('command-run')
    wait_until(f'the answer to {command}', lambda: int(browser.text('answer-count')) > before, 30)
    return browser.text('answer'), browser.text('answer-error')


# --- stand-in mode -----------------------------------------------------------------------

def spki_hash(pem):
    """Base64 SHA-256 of a certificate's public key: what the browser is told to trust."""
    pub = subprocess.run(['openssl', 'x509', '-pubkey', '-noout'], input=pem, capture_output=True, check=True).stdout
    der = subprocess.run(['openssl', 'pkey', '-pubin', '-outform', 'der'], input=pub, capture_output=True,
                         check=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def make_cert(workdir, name='cert'):
    cert, key = os.path.join(workdir, f'{name}.pem'), os.path.join(workdir, f'{name}-key.pem')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
                    '-nodes', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
                    '-days', '2', '-keyout', key, '-out', cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def start_standin(procs, workdir, cert, key, name, extra=()):
    log_path = os.path.join(workdir, f'{name}.requests')
    p = procs.start(name, [sys.executable, os.path.join(HERE, 'standin_host.py'), '--cert', cert,
                           '--key', key, '--log', log_path, *extra],
                    stdout=subprocess.PIPE, text=True)
    ports = json.loads(p.stdout.readline())
    return ports, log_path


def run_standin(args, procs, workdir):
    cert, key = make_cert(workdir)
    ports, requests_log = start_standin(procs, workdir, cert, key, 'stand-in')
    empty_ports, _ = start_standin(procs, workdir, cert, key, 'stand-in-empty', ['--empty-query'])
    other_cert, other_key = make_cert(workdir, 'untrusted')
    untrusted_ports, _ = start_standin(procs, workdir, other_cert, other_key, 'stand-in-untrusted')
    web = serve_web(args.web_dir)
    page = f'http://127.0.0.1:{web.server_address[1]}/demo.html'
    with open(cert, 'rb') as f:
        trusted = spki_hash(f.read())
    browser = Browser(procs, os.path.join(workdir, 'browser'), dict(os.environ), trusted)
    try:
        for scheme in ('http', 'https'):
            q = f'transport={scheme}&httpPort={ports["service_http"]}&httpsPort={ports["service_https"]}'
            seen = load_demo(browser, page, q)
            copy_url = f'{scheme}://127.0.0.1:{ports["copy_" + scheme]}/'
            check(seen['endpoint'] == copy_url and 'session' in seen['endpoint-source'],
                  f'{scheme}: the page found the session copy {copy_url} (saw {seen["endpoint"]!r})')
            check(seen['client-version'] == f'standin copy {scheme}' and not seen['client-version-error'],
                  f'{scheme}: client version came from the copy (saw {seen})')
            answer, error = run_form(browser, 'getlasterror')
            check(answer == '"0"' and error == '', f'{scheme}: getlasterror through the form -> "0" ({answer!r}, {error!r})')

        # Parameters travel as JSON text, Unicode included, and come back intact.
        answer, error = run_form(browser, 'echo', '{"strValue": "签名 ü", "n": 5, "nested": {"a": [1, 2]}}')
        check(error == '' and json.loads(answer) == {'strValue': '签名 ü', 'n': 5, 'nested': {'a': [1, 2]}},
              f'parameters arrive intact ({answer!r}, {error!r})')

        # What the client makes of answers that carry no value, and of bad input.
        cases = [
            ('nosuchcommand', '{}', 'no-value:'),
            ('textanswer', '{}', 'not-json:'),
            ('getlasterror', '{not json', 'bad-argument:'),
            ('getlasterror', '[1, 2]', 'bad-argument:'),
            ('bad:name', '{}', 'bad-argument:'),
        ]
        for command, params, expected in cases:
            answer, error = run_form(browser, command, params)
            check(answer == '' and error.startswith(expected),
                  f'{command} {params} -> error {expected} (saw {answer!r}, {error!r})')

        # An empty QueryService answer: the service itself serves the page.
        for scheme in ('http', 'https'):
            q = f'transport={scheme}&httpPort={empty_ports["service_http"]}&httpsPort={empty_ports["service_https"]}'
            seen = load_demo(browser, page, q)
            service_url = f'{scheme}://127.0.0.1:{empty_ports["service_" + scheme]}/'
            check(seen['endpoint'] == service_url and 'service' in seen['endpoint-source']
                  and seen['client-version'] == f'standin service {scheme}',
                  f'{scheme}: empty QueryService answer falls back to the service ({seen})')

        # The browser trusts exactly the host's key: another certificate is refused.
        seen = load_demo(browser, page, f'transport=https&httpsPort={untrusted_ports["service_https"]}')
        check(seen['client-version'] == '' and seen['client-version-error'].startswith('network:'),
              f'an HTTPS endpoint with another key is refused ({seen["client-version-error"]!r})')

        # Nobody listening: a clear network error, no hang.
        dead = free_port()
        seen = load_demo(browser, page, f'transport=http&httpPort={dead}')
        check(seen['client-version'] == '' and seen['client-version-error'].startswith('network:'),
              f'no host on the port -> network error ({seen["client-version-error"]!r})')
    finally:
        browser.quit()
        web.shutdown()

    with open(requests_log) as f:
        requests = [json.loads(line) for line in f]
    check(requests and all(r['method'] == 'POST' for r in requests),
          f'the browser sent only POSTs, no preflight ({sorted({r["method"] for r in requests})})')
    check(all(r['contentType'].lower().startswith('text/plain') for r in requests),
          'every request was text/plain (a simple cross-origin request)')
    query_roles = {r['role'] for r in requests if r['body'] == 'QueryService'}
    check(query_roles == {'service'}, 'QueryService went only to the service ports')


# --- real host mode ----------------------------------------------------------------------

class SessionEnvironment(dict):
    """The environment of a session's processes, with the login session (.login) that starts them."""
    login = None


class SessionProcess:
    """A process that a login session started: its pid, and poll() as Popen has it."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        stat = read_proc(self.pid, 'stat') or b''
        state = stat.rsplit(b')', 1)[-1].split()[:1]
        if not state or state[0] in (b'Z', b'X'):
            self.returncode = -1
            return self.returncode
        return None


class LoginSession:
    """A login made as PAM makes one: a root shell writes the login uid to /proc/self/loginuid,
    so the kernel gives it a new audit session, and then starts every process of the session
    (they all share it). What it starts goes with it when the run stops its processes."""

    def __init__(self, procs, owner):
        self.folder = tempfile.mkdtemp(prefix='ivy-e2e-login-')
        os.chmod(self.folder, 0o1777)
        self.started = 0
        self.shell = procs.start('login', ['/bin/sh', '-c', f'echo {owner} > /proc/self/loginuid && exec /bin/bash -s'],
                                 stdin=subprocess.PIPE, text=True, start_new_session=True)

        def session_id():
            if (read_proc(self.shell.pid, 'loginuid') or b'').strip() != str(owner).encode():
                return None
            return int((read_proc(self.shell.pid, 'sessionid') or b'0').strip() or 0) or None
        self.id = wait_until(f'a login session of uid {owner}', session_id, 10, 0.05)

    def _submit(self, argv, env, redirections):
        self.started += 1
        done = os.path.join(self.folder, f'done-{self.started}')
        words = ['/usr/bin/env', '-i'] + [f'{k}={v}' for k, v in env.items()] + list(argv)
        self.shell.stdin.write(' '.join(shlex.quote(w) for w in words) + redirections(shlex.quote(done)) + '\n')
        self.shell.stdin.flush()
        return done

    def spawn(self, argv, env):
        """Starts argv in the session with exactly env; a SessionProcess."""
        done = self._submit(argv, env, lambda f: f' </dev/null >/dev/null 2>&1 & echo $! > {f}.part && mv {f}.part {f}')
        pid = wait_until('the session to start a process', lambda: (read_file(done) or '').strip(), 10, 0.05)
        return SessionProcess(int(pid))

    def run(self, argv, env, timeout):
        """Runs argv in the session with exactly env: (exit code, standard output); (None, '') when
        it did not end in time."""
        output = os.path.join(self.folder, f'output-{self.started + 1}')
        done = self._submit(argv, env, lambda f: f' </dev/null >{shlex.quote(output)} 2>/dev/null; '
                                                 f'echo $? > {f}.part; mv {f}.part {f}')
        try:
            code = wait_until('a process of the session to end', lambda: (read_file(done) or '').strip(), timeout, 0.05)
        except Failure:
            return None, ''
        return int(code), read_file(output) or ''


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def as_nobody(argv):
    return ['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups'] + argv


def query_service_from_session(env, scheme):
    """Asks the service's fixed port for the session's copy, from a process inside the session
    (env.login)."""
    port = SERVICE_HTTPS_PORT if scheme == 'https' else SERVICE_HTTP_PORT
    code = ('import ssl,sys,urllib.request as u\n'
            'c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n'
            f'r=u.urlopen(u.Request("{scheme}://127.0.0.1:{port}/",data=b"QueryService",method="POST"),'
            'timeout=5,context=c)\n'
            'sys.stdout.write(r.read().decode())\n')
    # an interpreter the session's user may run (sys.executable may live under /root)
    python = '/usr/bin/python3' if os.access('/usr/bin/python3', os.X_OK) else sys.executable
    returncode, stdout = env.login.run(as_nobody([python, '-c', code]), env, 30)
    return stdout.strip() if returncode == 0 else ''


PAGE_HOST = 'portal.ivy-e2e.test'


def write_host_config(root, lines):
    """The host's configuration file under the state root, readable by the session's copy."""
    folder = os.path.join(root, 'etc', 'IVYClientHost')
    os.makedirs(folder, exist_ok=True)
    for d in (os.path.join(root, 'etc'), folder):
        os.chmod(d, 0o755)
    path = os.path.join(folder, 'IVYClientHost.conf')
    with open(path, 'w') as f:
        f.write(''.join(line + '\n' for line in lines))
    os.chmod(path, 0o644)


def restart_session_copy(session_env, old_url):
    """Ends the session's copy; the new one the service starts, its HTTP URL."""
    old_port = int(re.fullmatch(r'http://127\.0\.0\.1:(\d+)/', old_url).group(1))
    pid = listener_of(old_port)
    check(pid is not None, f'the copy listening on {old_port} is found')
    os.kill(pid, signal.SIGKILL)
    try:
        return wait_until('the service to start a new session copy',
                          lambda: (lambda u: u if u and u != old_url else '')(query_service_from_session(session_env, 'http')),
                          60, 0.5)
    except Failure:
        # What the service chooses from: the session's user processes, as the kernel says.
        for other in sorted(all_pids()):
            if real_uid_of(other) == NOBODY:
                command = (read_proc(other, 'cmdline') or b'').split(b'\0')[0].decode(errors='replace')
                log(f'user process {other} ({command}): audit session {read_proc(other, "sessionid")}, '
                    f'told {environ_of(other).get(b"IVYCLIENTHOST_SESSION")}')
        raise


def foreign_page_in_demo(procs, workdir, root, session_env, trusted, web_dir, copy_url):
    """A page on a name that is not loopback (mapped to 127.0.0.1 for the browser) may read
    the version but not run a guarded command, until the configuration allows its origin."""
    web = serve_web(web_dir)
    origin = f'http://{PAGE_HOST}:{web.server_address[1]}'
    page = f'{origin}/demo.html'
    browser = Browser(procs, os.path.join(workdir, 'browser-foreign'), session_env, trusted, as_user=NOBODY,
                      extra_args=[f'--host-resolver-rules=MAP {PAGE_HOST} 127.0.0.1'])
    try:
        seen = load_demo(browser, page, 'transport=http')
        check(seen['client-version-error'] == '' and seen['client-version'] != '',
              f'{origin}: an open command works from any page ({seen["client-version"]!r})')
        answer, error = run_form(browser, 'isinstallcomplete')
        check(error == '' and answer == '0', f'{origin}: a guarded command is refused (default {answer!r} {error!r})')
        direct = json.loads(post(copy_url, 'isinstallcomplete:{}'))['value']
        check(direct == 1, f'the same command from a local program runs ({direct!r})')

        write_host_config(root, ['pinentry = /bin/false', f'allow_origin = {origin}'])
        new_url = restart_session_copy(session_env, copy_url)
        log(f'{origin} allowed; the new copy serves {new_url}')
        seen = load_demo(browser, page, 'transport=http')
        check(seen['endpoint'] == new_url, f'the page found the new copy ({seen["endpoint"]!r})')
        answer, error = run_form(browser, 'isinstallcomplete')
        check(error == '' and answer == '1', f'{origin}: allowed by the configuration, the command runs ({answer!r} {error!r})')
    finally:
        browser.quit()
        web.shutdown()


SYSTEM_CHROMIUM_POLICIES = '/etc/chromium/policies/managed'


def serve_web_tls(directory, cert, key):
    """The page over HTTPS (a page must be a secure context to reach the local network)."""
    server = serve_web(directory)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def public_page_in_demo(procs, workdir, host, root, session_env, trusted, web_dir):
    """A page the browser counts as public (--ip-address-space-overrides) is blocked from the
    loopback ports, and the web client says so, until the managed policy the service writes
    for the allowed origin is in Chromium's managed folder (removed afterwards)."""
    cert, key = make_cert(workdir, 'public-page')
    with open(cert, 'rb') as f:
        trusted = f'{trusted},{spki_hash(f.read())}'
    web = serve_web_tls(web_dir, cert, key)
    port = web.server_address[1]
    origin = f'https://{PAGE_HOST}:{port}'
    page = f'{origin}/demo.html'
    flags = [f'--host-resolver-rules=MAP {PAGE_HOST} 127.0.0.1',
             f'--ip-address-space-overrides=127.0.0.1:{port}=public']
    installed = os.path.join(SYSTEM_CHROMIUM_POLICIES, f'IVYClientHost-e2e-{os.getpid()}.json')
    try:
        browser = Browser(procs, os.path.join(workdir, 'browser-public'), session_env, trusted, as_user=NOBODY,
                          extra_args=flags)
        try:
            seen = load_demo(browser, page, 'transport=https')
        finally:
            browser.quit()
        check(seen['client-version'] == '' and seen['client-version-error'].startswith('local-network-blocked:')
              and 'allow_origin = ' + origin in seen['client-version-error'],
              f'{origin} as a public page without the policy: {seen["client-version-error"]!r}')

        # The service writes the policy for the configured origins when -Service runs.
        write_host_config(root, ['pinentry = /bin/false', f'allow_origin = {origin}'])
        env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'IVYCLIENTHOST_ROOT': root, 'LANG': 'C.UTF-8'}
        subprocess.run([host, '-Service'], env=env, capture_output=True, timeout=60)
        written = os.path.join(root, 'etc', 'chromium', 'policies', 'managed', 'IVYClientHost.json')
        with open(written) as f:
            policy = json.load(f)
        check(policy == {'LocalNetworkAccessAllowedForUrls': [origin]},
              f'the service wrote the policy for the allowed origin ({policy!r})')
        os.makedirs(SYSTEM_CHROMIUM_POLICIES, exist_ok=True)
        shutil.copyfile(written, installed)
        os.chmod(installed, 0o644)
        time.sleep(2.5)  # the host processes read a changed configuration within two seconds
        new_url = wait_until('the session copy\'s https URL',
                             lambda: query_service_from_session(session_env, 'https'), 60, 0.5)

        browser = Browser(procs, os.path.join(workdir, 'browser-public-allowed'), session_env, trusted,
                          as_user=NOBODY, extra_args=flags)
        try:
            seen = load_demo(browser, page, 'transport=https')
            check(seen['client-version-error'] == '' and seen['client-version'] != '' and seen['endpoint'] == new_url,
                  f'{origin} with the policy: the version through the session copy ({seen!r})')
            answer, error = run_form(browser, 'isinstallcomplete')
            check(error == '' and answer == '1', f'{origin} with the policy: a guarded command runs ({answer!r} {error!r})')
        finally:
            browser.quit()
    finally:
        if os.path.exists(installed):
            os.remove(installed)
        web.shutdown()


SOFTHSM2_MODULE = '/usr/lib/softhsm/libsofthsm2.so'
FIXTURES_SCRIPT = os.path.join(REPO, 'tests', 'component', 'make_fixtures.sh')
PINENTRY_SCRIPT = os.path.join(REPO, 'tests', 'component', 'scripted_pinentry.sh')


def make_signing_fixtures(workdir, home):
    """SoftHSM2 tokens and certificates for the session's user, and the component's
    configuration in its home; None when the tools are missing."""
    if not (os.path.exists(SOFTHSM2_MODULE) and shutil.which('softhsm2-util') and shutil.which('p11tool')):
        return None
    folder = os.path.join(workdir, 'signing')
    os.makedirs(folder)
    subprocess.run([FIXTURES_SCRIPT, folder], check=True, capture_output=True, timeout=120)
    shutil.copy2(PINENTRY_SCRIPT, os.path.join(folder, 'pinentry'))
    with open(os.path.join(folder, 'pin-answer'), 'w') as f:
        f.write('pin 1234\n')
    config_dir = os.path.join(home, '.config', 'IVYClient')
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, 'IVYClient.conf'), 'w') as f:
        f.write(f'pkcs11_module = {SOFTHSM2_MODULE}\npkcs12_dir = {folder}/empty\n'
                f'pinentry = {folder}/pinentry\n')
    for path in [workdir, folder, os.path.join(home, '.config')]:
        os.chmod(path, 0o755)
    for top in (folder, os.path.join(home, '.config')):
        for dirpath, dirnames, filenames in os.walk(top):
            os.chown(dirpath, NOBODY, NOBODY)
            for name in filenames:
                os.chown(os.path.join(dirpath, name), NOBODY, NOBODY)
    return folder


def sign_in_demo(browser, page, folder, home):
    """The demo page's signing view: lists the token's certificates, signs a text with the
    chosen one, and openssl verifies the CMS the page shows."""
    load_demo(browser, page, 'transport=https')
    browser.click('certs-load')
    wait_until('the certificate list', lambda: (browser.text('certs-count') or '') != '', 30)
    check(browser.text('certs-error') == '', f'the certificate list loads ({browser.text("certs-error")!r})')
    rows = browser.js('return Array.from(document.querySelectorAll("#certs tr"))'
                      '.map(r => Array.from(r.cells).map(c => c.textContent));')
    subjects = [row[1] for row in rows]
    check('O=Acme,CN=Token RSA' in subjects and 'O=Acme,CN=Token EC' in subjects,
          f'the table lists the SoftHSM2 certificates ({subjects!r})')
    index = subjects.index('O=Acme,CN=Token RSA')
    check(rows[index][6] == 'pkcs11: IVY Test', f'the row names its token ({rows[index][6]!r})')
    text = 'Signed in the browser: 签名 ' + str(os.getpid())
    browser.click(f'cert-{index}')
    browser.type_into('sign-text', text)
    browser.click('sign-detach')          # detached
    browser.click('sign-run')
    wait_until('the signature', lambda: browser.text('sign-count') == '1', 60)
    signature, subject, error = browser.text('sign-result'), browser.text('sign-subject'), browser.text('sign-error')
    check(error == '' and signature != '', f'the page shows a signature ({error!r})')
    check(subject == 'O=Acme,CN=Token RSA', f'the page names the signer ({subject!r})')
    der = os.path.join(folder, 'browser.p7s')
    content = os.path.join(folder, 'browser.txt')
    with open(der, 'wb') as f:
        f.write(base64.b64decode(signature))
    with open(content, 'wb') as f:
        f.write(text.encode())
    verify = subprocess.run(['openssl', 'cms', '-verify', '-binary', '-inform', 'DER', '-in', der,
                             '-content', content, '-CAfile', os.path.join(folder, 'ca.pem'),
                             '-purpose', 'any', '-out', os.devnull], capture_output=True, text=True)
    check(verify.returncode == 0, f'openssl verifies the detached CMS over the text ({verify.stderr.strip()[:200]})')
    with open(content, 'ab') as f:
        f.write(b'!')
    tampered = subprocess.run(['openssl', 'cms', '-verify', '-binary', '-inform', 'DER', '-in', der,
                               '-content', content, '-CAfile', os.path.join(folder, 'ca.pem'),
                               '-purpose', 'any', '-out', os.devnull], capture_output=True)
    check(tampered.returncode != 0, 'the signature does not verify over other text')
    with open(os.path.join(folder, 'pinentry.log')) as f:
        asked = f.read()
    check('GETPIN' in asked and 'IVY Test' in asked, 'the PIN was asked through pinentry, naming the token')

    # A failure shows the component's error: the PIN dialog of another token, cancelled.
    with open(os.path.join(folder, 'pin-answer'), 'w') as f:
        f.write('cancel\n')
    browser.click(f'cert-{subjects.index("O=Acme,CN=Change Me")}')
    browser.click('sign-run')
    wait_until('the second answer', lambda: browser.text('sign-count') == '2', 60)
    check(browser.text('sign-result') == '' and 'Cancelled by the user' in (browser.text('sign-error') or ''),
          f'a cancelled PIN dialog is reported ({browser.text("sign-error")!r})')


class HostRun:
    """The real service in a temporary state root and one login session of uid 65534 (with a
    fresh home) whose copy the service started and which reported its URLs."""
    pass


def start_host_and_session(args, procs, workdir):
    run = HostRun()
    host_src = os.path.abspath(args.host)
    if not os.path.isfile(host_src):
        raise Failure(f'{host_src} does not exist: build the IVYClientHost target first')
    component_src = os.path.join(os.path.dirname(host_src), 'libIVYClient.so')
    cert_tool = os.path.join(os.path.dirname(host_src), 'IVYCertExport')
    if not os.access(cert_tool, os.X_OK):
        raise Failure(f'{cert_tool} does not exist: build the IVYCertExport target first')

    # The state root doubles as the install folder: the copy of the program runs from
    # <root>/opt/OAK/RIZOD, readable by the session's user, with its log beside it.
    root = os.path.join(workdir, 'root')
    install = os.path.join(root, 'opt', 'OAK', 'RIZOD')
    os.makedirs(install)
    for d in (workdir, root, os.path.join(root, 'opt'), os.path.join(root, 'opt', 'OAK'), install):
        os.chmod(d, 0o755)
    write_host_config(root, ['pinentry = /bin/false'])  # no dialog can be answered here
    host = os.path.join(install, 'IVYClientHost')
    shutil.copy2(host_src, host)
    if os.path.isfile(component_src):
        shutil.copy2(component_src, install)
    else:
        log(f'note: no {component_src}; the host answers without a component')
    procs.exe_paths.append(host)

    for port in (SERVICE_HTTP_PORT, SERVICE_HTTPS_PORT):
        wait_until(f'port {port} to be free (another test holds it?)', lambda: port_is_free(port), 60, 1)

    base_env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'IVYCLIENTHOST_ROOT': root,
                'LANG': 'C.UTF-8'}
    reg = subprocess.run([host, '-RegServer'], env=base_env, capture_output=True, text=True, timeout=60)
    log(f'-RegServer exited with {reg.returncode} {reg.stderr.strip()[:300]}')
    service_out = open(os.path.join(workdir, 'service.out'), 'w')
    service = procs.start('service', [host], env=base_env, stdout=service_out, stderr=subprocess.STDOUT,
                          start_new_session=True)
    def service_listening():
        if service.poll() is not None:
            raise Failure(f'the service exited with {service.returncode}')
        return (listener_of(SERVICE_HTTP_PORT) == service.pid
                and listener_of(SERVICE_HTTPS_PORT) == service.pid)

    try:
        wait_until('the service to listen on both fixed ports', service_listening, 30)
    except Failure:
        log('listeners now (another program on a fixed port?):\n' +
            subprocess.run(['ss', '-ltnp'], capture_output=True, text=True).stdout)
        raise
    log(f'service pid {service.pid} listens on {SERVICE_HTTP_PORT} and {SERVICE_HTTPS_PORT}')
    # The installation's certificate: made by the service on its first start.
    run.exported = subprocess.run([cert_tool], env=base_env, capture_output=True, check=True, timeout=30).stdout

    # A login session of uid 65534: the service starts its copy as that user, with the
    # environment of the user's first process in it.
    login = LoginSession(procs, NOBODY)
    session_id = login.id
    home = os.path.join(workdir, 'home')
    os.makedirs(home)
    os.chown(home, NOBODY, NOBODY)
    session_env = SessionEnvironment(base_env, HOME=home)
    session_env.login = login
    run.signing = make_signing_fixtures(workdir, home)
    if run.signing:
        session_env['SOFTHSM2_CONF'] = os.path.join(run.signing, 'softhsm2.conf')
    login.spawn(as_nobody(['sleep', '600']), session_env)

    urls = {}
    for scheme in ('http', 'https'):
        urls[scheme] = wait_until(f'the session {session_id} copy to register its {scheme} URL',
                                  lambda: query_service_from_session(session_env, scheme), 60, 0.5)
        log(f'QueryService over {scheme} from session {session_id}: {urls[scheme]}')
    run.host, run.root, run.service, run.session_env, run.home, run.urls = host, root, service, session_env, home, urls
    return run


def run_host(args, procs, workdir):
    run = start_host_and_session(args, procs, workdir)
    host, service, session_env, urls = run.host, run.service, run.session_env, run.urls
    exported_der = ssl.PEM_cert_to_DER_cert(run.exported.decode())
    trusted = spki_hash(run.exported)
    log(f'IVYCertExport: the host key has SPKI hash {trusted}')

    def presents_exported_cert(port):
        served = ssl.get_server_certificate(('127.0.0.1', port), timeout=10)
        return ssl.PEM_cert_to_DER_cert(served) == exported_der

    check(presents_exported_cert(SERVICE_HTTPS_PORT), 'the service presents the certificate IVYCertExport prints')
    for scheme, url in urls.items():
        m = re.fullmatch(rf'{scheme}://127\.0\.0\.1:(\d+)/', url)
        check(m is not None, f'{scheme} URL of the copy has the expected form ({url!r})')
        port = int(m.group(1))
        try:
            pid = wait_until(f'a listener on port {port}', lambda: listener_of(port), 10)
        except Failure:
            pid = None
            log('listeners now:\n' + subprocess.run(['ss', '-ltnp'], capture_output=True, text=True).stdout)
        check(pid is not None and pid != service.pid and exe_of(pid) == host
              and real_uid_of(pid) == NOBODY
              and environ_of(pid).get(b'IVYCLIENTHOST_SESSION') == str(run.session_env.login.id).encode()
              and '-UserProcess' in (read_proc(pid, 'cmdline') or b'').decode(errors='replace').split('\0'),
              f'port {port} belongs to the session copy (pid {pid}, uid {real_uid_of(pid) if pid else None})')
        if scheme == 'https':
            check(presents_exported_cert(port), 'the session copy presents the same certificate')

    direct_version = json.loads(post(urls['http'], 'getclientversion:{}'))['value']
    log(f'direct answer of the copy: version {direct_version!r}')

    web = serve_web(args.web_dir)
    page = f'http://127.0.0.1:{web.server_address[1]}/demo.html'
    browser = Browser(procs, os.path.join(workdir, 'browser'), session_env, trusted, as_user=NOBODY)
    try:
        for scheme in ('http', 'https'):
            seen = load_demo(browser, page, f'transport={scheme}')
            if seen['endpoint'] != urls[scheme]:
                # What the service sees of the browser: the audit session of each of its processes.
                for pid in sorted(descendants([browser.proc.pid])):
                    kind = re.search(rb'--type=([\w-]+)', read_proc(pid, 'cmdline') or b'')
                    log(f'browser process {pid} ({kind.group(1).decode() if kind else "browser"}): '
                        f'audit session {read_proc(pid, "sessionid")}')
            check(seen['endpoint'] == urls[scheme] and 'session' in seen['endpoint-source'],
                  f'{scheme}: the page found its session copy through QueryService ({seen["endpoint"]!r})')
            check(seen['client-version-error'] == '' and seen['client-version'] == direct_version
                  and seen['client-version'] != '',
                  f'{scheme}: the page shows the client version {seen["client-version"]!r}')
            answer, error = run_form(browser, 'getlasterror')
            direct = json.loads(post(urls[scheme], 'getlasterror:{}'))['value']
            check(error == '' and re.fullmatch(r'"\d+"', answer or '') and json.loads(answer) == direct,
                  f'{scheme}: getlasterror through the form -> {answer!r} {error!r} (directly {direct!r})')
            # A signing command without a filter fails (several certificates match and there
            # is no chooser, or there is none); the page then reads that failure back from the
            # same component object that serves the copy's own port.
            answer, error = run_form(browser, 'p1signstring', '{"strValue": "签名"}')
            check(error == '' and answer == '""', f'{scheme}: p1signstring through the form -> {answer!r} {error!r}')
            answer, error = run_form(browser, 'getlasterror')
            direct = json.loads(post(urls[scheme], 'getlasterror:{}'))['value']
            check(error == '' and answer != '"0"' and json.loads(answer) == direct,
                  f'{scheme}: the failure is the last error of the copy\'s component ({answer!r}, directly {direct!r})')
            answer, error = run_form(browser, 'NoSuchCommand')
            check(answer == '' and error.startswith('no-value:'),
                  f'{scheme}: an unknown command is reported as such ({error!r})')
        if run.signing:
            sign_in_demo(browser, page, run.signing, run.home)
        else:
            log('signing view not tested: softhsm2 or gnutls-bin (p11tool) missing')
    finally:
        browser.quit()
        web.shutdown()
    foreign_page_in_demo(procs, workdir, run.root, session_env, trusted, args.web_dir, urls['http'])
    public_page_in_demo(procs, workdir, host, run.root, session_env, trusted, args.web_dir)
    check(service.poll() is None, 'the service is still running')


TRUST_NICKNAME = 'IVYClientHost local HTTPS'


def nss_listing(folder):
    """{nickname: trust} of an NSS database, read by certutil as root."""
    r = subprocess.run(['certutil', '-L', '-d', f'sql:{folder}'], capture_output=True, text=True)
    if r.returncode != 0:
        return {}
    listing = {}
    for line in r.stdout.splitlines()[4:]:
        m = re.fullmatch(r'(.+?)\s{2,}(\S*)\s*', line)
        if m:
            listing[m.group(1)] = m.group(2)
    return listing


def run_host_trust(args, procs, workdir):
    """The browser trusts the bridge because the copy put the installation's certificate into
    its user's NSS database: Chromium runs without any certificate flag in a fresh home."""
    run = start_host_and_session(args, procs, workdir)
    nssdb = os.path.join(run.home, '.pki', 'nssdb')
    wait_until('the copy to add the certificate to ~/.pki/nssdb',
               lambda: nss_listing(nssdb).get(TRUST_NICKNAME), 30, 0.5)
    listing = nss_listing(nssdb)
    check(listing == {TRUST_NICKNAME: 'P,,'}, f'~/.pki/nssdb trusts our certificate for TLS servers only ({listing})')
    stat = os.stat(nssdb)
    check(stat.st_uid == NOBODY and stat.st_mode & 0o777 == 0o700, 'the database belongs to the session user, 0700')
    stored = subprocess.run(['certutil', '-L', '-d', f'sql:{nssdb}', '-n', TRUST_NICKNAME, '-a'],
                            capture_output=True, check=True).stdout
    check(ssl.PEM_cert_to_DER_cert(stored.decode()) == ssl.PEM_cert_to_DER_cert(run.exported.decode()),
          'the database holds the certificate IVYCertExport prints')

    web = serve_web(args.web_dir)
    page = f'http://127.0.0.1:{web.server_address[1]}/demo.html'
    try:
        browser = Browser(procs, os.path.join(workdir, 'browser'), run.session_env, None, as_user=NOBODY)
        try:
            seen = load_demo(browser, page, 'transport=https')
        finally:
            browser.quit()
        check(seen['endpoint'] == run.urls['https'] and seen['client-version-error'] == ''
              and seen['client-version'] != '',
              f'over HTTPS without a certificate flag the page reaches its copy ({seen})')

        # The control: without our entry in the database the same browser is refused.
        subprocess.run(['certutil', '-D', '-d', f'sql:{nssdb}', '-n', TRUST_NICKNAME], check=True)
        browser = Browser(procs, os.path.join(workdir, 'browser-untrusted'), run.session_env, None,
                          as_user=NOBODY)
        try:
            refused = load_demo(browser, page, 'transport=https')
        finally:
            browser.quit()
        check(refused['client-version'] == '' and refused['endpoint'] != run.urls['https'],
              f'without the database entry the HTTPS endpoints are refused ({refused})')
    finally:
        web.shutdown()
    check(run.service.poll() is None, 'the service is still running')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument('--stand-in', action='store_true')
    mode.add_argument('--host', metavar='PATH')
    mode.add_argument('--host-trust', metavar='PATH',
                      help='the real host; the browser trusts it through the NSS database alone')
    parser.add_argument('--web-dir', default=os.path.join(REPO, 'web'))
    parser.add_argument('--keep', action='store_true', help='keep the work folder')
    args = parser.parse_args()

    for tool in ('chromium', 'chromedriver', 'openssl'):
        if not shutil.which(tool):
            print(f'SKIP: {tool} is not installed (scripts/install-deps.sh --test installs it)')
            return SKIP
    if args.host_trust and not shutil.which('certutil'):
        print('SKIP: certutil is not installed (libnss3-tools)')
        return SKIP
    if (args.host or args.host_trust) and os.geteuid() != 0:
        print('SKIP: the host test starts a service and a session of another user: run it as root')
        return SKIP
    if (args.host or args.host_trust) and not shutil.which('setpriv'):
        print('SKIP: setpriv is not installed')
        return SKIP

    workdir = tempfile.mkdtemp(prefix='ivy-e2e-')
    procs = Processes()
    status = 1
    try:
        if args.host_trust:
            args.host = args.host_trust
            run_host_trust(args, procs, workdir)
        else:
            (run_host if args.host else run_standin)(args, procs, workdir)
        status = 0
        log('PASSED')
    except Failure as e:
        log(f'FAILED: {e}')
    except Exception:
        traceback.print_exc()
        log('FAILED with an exception')
    finally:
        procs.stop_all()
        if status != 0:
            for name in ('service.out', 'browser/chromedriver.log', 'root/opt/OAK/RIZOD'):
                path = os.path.join(workdir, name)
                files = [os.path.join(path, f) for f in os.listdir(path) if f.endswith('.log')] \
                    if os.path.isdir(path) else [path]
                for f in files:
                    if os.path.isfile(f):
                        with open(f, errors='replace') as fh:
                            tail = fh.read()[-4000:]
                        print(f'----- tail of {f}\n{tail}')
        if args.keep:
            log(f'work folder kept: {workdir}')
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == '__main__':
    sys.exit(main())
