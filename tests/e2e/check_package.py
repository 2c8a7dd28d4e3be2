#!/usr/bin/env python3
"""Builds the Debian package of a build tree with cpack and checks what it installs.

  check_package.py <build dir>
  check_package.py --built-files <build dir>   only the key scan, over the built programs

Checks: the program, the reference component and every administrator tool that the build
made lie in /opt/OAK/RIZOD with execute permission where they are programs; the systemd
unit lies in /lib/systemd/system and starts that program, with every template placeholder
filled, confined (capabilities, read-only system, private /tmp, address families, system-call
filter; `systemd-analyze security --offline=true` rates it 5.0 or lower) and tied to the socket
unit that holds 127.0.0.1:10086 and :10087; no file of the package holds a private key; the
maintainer scripts are there and executable; the control file names the package, its version
and dependencies on the libraries the program links. Exit 77 when dpkg-deb or cpack is missing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def unit_exposure(unit_file):
    """The overall exposure figure `systemd-analyze security --offline=true` gives the unit."""
    if not shutil.which('systemd-analyze'):
        return None
    r = subprocess.run(['systemd-analyze', 'security', '--offline=true', '--no-pager', unit_file],
                       capture_output=True, text=True)
    m = re.search(r'Overall exposure level for \S+: (\d+\.\d+)', r.stdout + r.stderr)
    if not m:
        print(r.stdout[-2000:], r.stderr[-2000:])
        return 99.0
    return float(m.group(1))


# The DER openings of an unencrypted P-256 key: PKCS#8, and SEC1 (version 1, 32-byte secret).
DER_KEY_OPENINGS = (bytes.fromhex('308187020100301306072a8648ce3d020106082a8648ce3d030107'),
                    bytes.fromhex('30770201010420'))


BASE64_RUNS = [re.compile(rb'(?:[A-Za-z0-9+/=]' + b'\\x00' * (width - 1) + rb'){600,}')
               for width in (1, 2, 4)]


def holds_private_key(data):
    """A PEM private key, a DER EC key, or a Base64 text long enough to carry a key bundle
    (a PKCS#12 with one certificate and its key is over 1000 characters), stored as ASCII,
    UTF-16LE or UTF-32LE (how a wide string literal lies in the binary)."""
    if b'PRIVATE KEY-----' in data or any(opening in data for opening in DER_KEY_OPENINGS):
        return True
    return any(run.search(data) for run in BASE64_RUNS)


def self_check():
    """The detector itself: it must find a bundle stored the way an embedded one would be."""
    blob = b'\x7fELF' + b'\0' * 64
    bundle = ('MII' + 'A' * 1200).encode()
    assert not holds_private_key(blob)
    for stored in (bundle, bundle.decode().encode('utf-16-le'), bundle.decode().encode('utf-32-le'),
                   b'-----BEGIN PRIVATE KEY-----', DER_KEY_OPENINGS[0]):
        assert holds_private_key(blob + stored + blob), stored[:20]


def scan_built_files(build):
    """The key scan over the program, the component and the tools as built."""
    names = [f for f in sorted(os.listdir(build))
             if (f.startswith('IVY') or f == 'libIVYClient.so') and os.path.isfile(os.path.join(build, f))]
    holders = [f for f in names if holds_private_key(open(os.path.join(build, f), 'rb').read())]
    print(f'scanned: {names}')
    if 'IVYClientHost' not in names or holders:
        print(f'FAILED: private key material in {holders}' if holders else 'FAILED: nothing built to scan')
        return 1
    print('PASSED')
    return 0


def main():
    self_check()
    if len(sys.argv) == 3 and sys.argv[1] == '--built-files':
        return scan_built_files(os.path.abspath(sys.argv[2]))
    build = os.path.abspath(sys.argv[1])
    for tool in ('cpack', 'dpkg-deb'):
        if not shutil.which(tool):
            print(f'SKIP: {tool} is not installed')
            return SKIP
    failures = []

    def check(cond, what):
        print(('ok: ' if cond else 'FAILED: ') + what)
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix='ivy-package-') as out:
        r = subprocess.run(['cpack', '--config', os.path.join(build, 'CPackConfig.cmake'), '-B', out],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout[-3000:], r.stderr[-3000:])
            print('FAILED: cpack')
            return 1
        debs = [f for f in os.listdir(out) if f.endswith('.deb')]
        check(len(debs) == 1, f'cpack made one .deb ({debs})')
        if not debs:
            return 1
        deb = os.path.join(out, debs[0])
        listing = subprocess.run(['dpkg-deb', '-c', deb], capture_output=True, text=True, check=True).stdout
        entries = {}
        for line in listing.splitlines():
            cols = line.split()
            entries[cols[-1].lstrip('.').rstrip('/') or '/'] = cols[0]

        expected = ['IVYClientHost', 'libIVYClient.so']
        tools = [f for f in os.listdir(build)
                 if f.startswith('IVY') and f != 'IVYClientHost' and os.path.isfile(os.path.join(build, f))
                 and os.access(os.path.join(build, f), os.X_OK)]
        for name in expected + tools:
            if not os.path.isfile(os.path.join(build, name)):
                print(f'note: {name} was not built, not expected in the package')
                continue
            path = f'/opt/OAK/RIZOD/{name}'
            check(path in entries, f'{path} is in the package')
            if name != 'libIVYClient.so' and path in entries:
                check(entries[path].startswith('-rwx'), f'{path} is executable ({entries.get(path)})')
        stray = [p for p in entries if not (p.startswith('/opt/OAK/RIZOD') or p.startswith('/lib/systemd')
                                            or p in ('/', '/opt', '/opt/OAK', '/lib'))]
        check(not stray, f'nothing outside /opt/OAK/RIZOD and /lib/systemd ({stray[:5]})')

        unit_path = '/lib/systemd/system/IVYClientHost.service'
        check(unit_path in entries, f'{unit_path} is in the package')
        extract = os.path.join(out, 'root')
        subprocess.run(['dpkg-deb', '-x', deb, extract], check=True)
        unit_file = os.path.join(extract, unit_path.lstrip('/'))
        if os.path.isfile(unit_file):
            unit = open(unit_file).read()
            check(re.search(r'@[A-Z_]+@', unit) is None, 'every placeholder of the unit is filled')
            check(re.search(r'^ExecStart="?/opt/OAK/RIZOD/IVYClientHost"?\s*$', unit, re.M) is not None,
                  'the unit starts /opt/OAK/RIZOD/IVYClientHost')
            for line in ('WantedBy=multi-user.target', 'Restart=on-failure', 'RestartSec=60',
                         'StartLimitBurst=3', 'StartLimitIntervalSec=86400'):
                check(re.search(rf'^{re.escape(line)}$', unit, re.M) is not None, f'the unit says {line}')

            for line in ('ProtectSystem=strict', 'PrivateTmp=yes', 'NoNewPrivileges=yes',
                         'ProtectKernelTunables=yes', 'ProtectKernelModules=yes',
                         'RestrictAddressFamilies=AF_UNIX AF_INET', 'SystemCallFilter=@system-service',
                         'SystemCallArchitectures=native'):
                check(re.search(rf'^{re.escape(line)}$', unit, re.M) is not None, f'the unit says {line}')
            bounding = re.search(r'^CapabilityBoundingSet=(.*)$', unit, re.M)
            caps = set(bounding.group(1).split()) if bounding else {'(none)'}
            check(bounding is not None and 'CAP_SYS_ADMIN' not in caps and 'CAP_NET_ADMIN' not in caps
                  and {'CAP_SETUID', 'CAP_SETGID'} <= caps,
                  f'the capability bounding set keeps uid changes and drops administration ({sorted(caps)})')
            exposure = unit_exposure(unit_file)
            if exposure is None:
                print('note: systemd-analyze is not installed; exposure not measured')
            else:
                check(exposure <= 5.0, f'systemd-analyze security rates the unit {exposure} (5.0 or lower)')

        socket_path = '/lib/systemd/system/IVYClientHost.socket'
        check(socket_path in entries, f'{socket_path} is in the package')
        socket_file = os.path.join(extract, socket_path.lstrip('/'))
        if os.path.isfile(socket_file):
            socket_unit = open(socket_file).read()
            listens = re.findall(r'^ListenStream=(.*)$', socket_unit, re.M)
            check(listens == ['127.0.0.1:10086', '127.0.0.1:10087'],
                  f'the socket unit listens on 127.0.0.1:10086 and :10087 only ({listens})')
            check(re.search(r'^Service=IVYClientHost.service$', socket_unit, re.M) is not None,
                  'the socket unit serves IVYClientHost.service')
            check(re.search(r'^WantedBy=sockets.target$', socket_unit, re.M) is not None,
                  'the socket unit starts with sockets.target')

        holders = []
        for folder, _, files in os.walk(extract):
            for name in files:
                path = os.path.join(folder, name)
                if not os.path.islink(path) and holds_private_key(open(path, 'rb').read()):
                    holders.append(path[len(extract):])
        check(not holders, f'no file of the package holds a private key ({holders})')

        control = os.path.join(out, 'control')
        subprocess.run(['dpkg-deb', '-e', deb, control], check=True)
        for script in ('postinst', 'prerm', 'postrm'):
            path = os.path.join(control, script)
            check(os.path.isfile(path) and os.access(path, os.X_OK), f'maintainer script {script} is executable')
        scripts = open(os.path.join(control, 'postinst')).read()
        check('IVYClientHost.socket' in scripts, 'postinst enables and starts the socket unit')
        removal = open(os.path.join(control, 'postrm')).read()
        for folder in ('/etc/chromium/policies/managed', '/etc/opt/chrome/policies/managed',
                       '/etc/opt/edge/policies/managed'):
            check(f'{folder}/IVYClientHost.json' in removal, f'postrm removes the browser policy in {folder}')
        fields = open(os.path.join(control, 'control')).read()
        check(re.search(r'^Package: ivyclienthost$', fields, re.M) is not None, 'package name')
        check(re.search(r'^Version: \d+\.\d+\.\d+', fields, re.M) is not None, 'package version')
        depends = re.search(r'^Depends: (.*)$', fields, re.M)
        depends = depends.group(1) if depends else ''
        for lib in ('libssl3', 'libjsoncpp', 'libpugixml'):
            check(lib in depends, f'depends on {lib} ({depends})')
        recommends = re.search(r'^Recommends: (.*)$', fields, re.M)
        check(recommends is not None and 'libnss3-tools' in recommends.group(1),
              'recommends libnss3-tools (certutil, for the browsers\' trust)')

    if failures:
        print(f'{len(failures)} checks failed')
        return 1
    print('PASSED')
    return 0


if __name__ == '__main__':
    sys.exit(main())
