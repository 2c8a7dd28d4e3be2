#!/usr/bin/env python3
"""Builds the Debian package of a build tree with cpack and checks what it installs.

  check_package.py <build dir>

Checks: the program, the reference component and every administrator tool that the build
made lie in /opt/OAK/RIZOD with execute permission where they are programs; the systemd
unit lies in /lib/systemd/system and starts that program, with every template placeholder
filled; the maintainer scripts are there and executable; the control file names the
package, its version and dependencies on the libraries the program links. Exit 77 when
dpkg-deb or cpack is missing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def main():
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
            check('@' not in unit, 'every placeholder of the unit is filled')
            check(re.search(r'^ExecStart="?/opt/OAK/RIZOD/IVYClientHost"?\s*$', unit, re.M) is not None,
                  'the unit starts /opt/OAK/RIZOD/IVYClientHost')
            for line in ('WantedBy=multi-user.target', 'Restart=on-failure', 'RestartSec=60',
                         'StartLimitBurst=3', 'StartLimitIntervalSec=86400'):
                check(re.search(rf'^{re.escape(line)}$', unit, re.M) is not None, f'the unit says {line}')

        control = os.path.join(out, 'control')
        subprocess.run(['dpkg-deb', '-e', deb, control], check=True)
        for script in ('postinst', 'prerm', 'postrm'):
            path = os.path.join(control, script)
            check(os.path.isfile(path) and os.access(path, os.X_OK), f'maintainer script {script} is executable')
        fields = open(os.path.join(control, 'control')).read()
        check(re.search(r'^Package: ivyclienthost$', fields, re.M) is not None, 'package name')
        check(re.search(r'^Version: \d+\.\d+\.\d+', fields, re.M) is not None, 'package version')
        depends = re.search(r'^Depends: (.*)$', fields, re.M)
        depends = depends.group(1) if depends else ''
        for lib in ('libssl3', 'libjsoncpp', 'libpugixml'):
            check(lib in depends, f'depends on {lib} ({depends})')

    if failures:
        print(f'{len(failures)} checks failed')
        return 1
    print('PASSED')
    return 0


if __name__ == '__main__':
    sys.exit(main())
