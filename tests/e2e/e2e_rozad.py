#!/usr/bin/env python3
"""The installed vexil-rozad run as the agent runs it: one argument (the
agent's address), the scan settings on standard input, its output read.

  scanner                      launcher's status  launcher's output
  missing                      255                "Execve failed: " + ENOENT text
  not executable               255                "Execve failed: " + EACCES text
  an argument beyond the       255                "Execve failed: " + E2BIG text
  kernel's limit (a long
  scan path)
  started, ends with 1, 2, 255 0                  nothing (the double prints
                                                  nothing in its exit mode)

A launch that fails has still written the scanner's configuration, and the
scanner double records nothing; a scanner that ran recorded its argument
vector.

The configuration's fixed name lies in a folder every account may write
into. Another account (uid 4242) that planted its own file there, or a hard
link to one, finds root's file in its place after the launcher ran as root:
root's, 0600, which that account can neither read nor rename its own
settings over before the scanner reads them (the scanner stands behind a
script that tries both as that account first).

Whatever that account puts at the name, the scan starts with root's 0600
settings there: its file, a symbolic link to a root file, a FIFO, a hard
link, an empty directory, a directory holding a file and a link, and a
directory it moves to the name and away without pause over 20 launches. A
link is never followed, and a directory that is not empty is kept whole
beside the name.
"""
import errno
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402

WITHIN = 60
ADDRESS = "/run/agent.sock"
# One argument longer than the kernel takes (32 pages).
LONG_PATH = "/" + "p" * (32 * 4096)


def settings(paths):
    record = {
        "u_use_heuristic": "1", "u_scan_idle": "0", "u_scan_containers": "1", "u_scan_mail": "0",
        "u_scan_archives": "1", "u_follow_symbolic_links": "1", "u_action_dialers": "3",
        "u_action_infected": "1", "u_action_incurable": "2", "u_action_adware": "0", "u_action_mail": "3",
        "u_action_infected_archive": "2", "u_action_containers": "0", "u_action_suspicious": "3",
        "u_action_jokes": "4", "u_action_riskware": "2", "u_action_hacktools": "0",
        "u_max_time_mills": "60000", "u_max_memory_allocation_per_file": "65536",
        "u_max_size_to_extract": "1048576", "u_max_compression_ratio": "500", "u_max_arch_level": "8",
        "u_ratio_check_threshold": "4096", "u_rozad_paths": paths, "u_scan_excluded_paths": [],
    }
    return json.dumps(record) + "\n"


class rig_t:
    """The suite installed under the prefix (without bases or metaconfig:
    the launcher reads only the common ini file)."""

    def __init__(self):
        self.build = fx.build_t.load()
        self.inst = fx.installation_t(self.build)
        self.record = os.path.join(self.inst.state_dir, "scanner")
        self.scanner = self.build.path("SCANNER")
        self.config = self.build.path("ROZAD_CONFIG")

    def __enter__(self):
        self.inst.__enter__()
        self.inst.install(metaconfig=False, bases=False)
        return self

    def __exit__(self, *exc):
        return self.inst.__exit__(*exc)

    def run(self, paths=("/home",), mode="exit:0"):
        """Runs the installed launcher to its end: (status, output, the
        scanner's recorded argv or None)."""
        shutil.rmtree(self.record, ignore_errors=True)
        os.makedirs(self.record)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VEXIL_SCANNER_")}
        env.update(VEXIL_SCANNER_RECORD=self.record, VEXIL_SCANNER_MODE=mode)
        proc = subprocess.run([self.build.path("ROZAD"), ADDRESS], input=settings(list(paths)),
                              capture_output=True, text=True, env=env, timeout=WITHIN)
        argv = None
        with_argv = os.path.join(self.record, "argv")
        if os.path.exists(with_argv):
            with open(with_argv) as f:
                argv = f.read().split("\0")[:-1]
        return proc.returncode, proc.stdout, argv

    def expect_failed_start(self, err, **run_args):
        status, out, argv = self.run(**run_args)
        fx.check(status == 255, "status %d, output %r" % (status, out))
        want = "Execve failed: %s\n" % os.strerror(err)
        fx.check(out == want, "output %r, not %r" % (out, want))
        fx.check(argv is None, "a scanner ran: %r" % argv)
        with open(self.config) as f:
            fx.check(f.read().startswith("[Scanner]\n"), "no scanner configuration written")


def missing_scanner():
    with rig_t() as rig:
        os.unlink(rig.scanner)
        rig.expect_failed_start(errno.ENOENT)


def scanner_not_executable():
    with rig_t() as rig:
        os.chmod(rig.scanner, 0o644)
        rig.expect_failed_start(errno.EACCES)


def argument_list_too_long():
    with rig_t() as rig:
        rig.expect_failed_start(errno.E2BIG, paths=("/home", LONG_PATH))


def scanners_own_failure_is_not_the_launchers():
    with rig_t() as rig:
        for code in (1, 2, 255):
            status, out, argv = rig.run(paths=("/home", "/var"), mode="exit:%d" % code)
            fx.check(status == 0, "scanner exit %d: launcher status %d, output %r" % (code, status, out))
            fx.check(out == "", "scanner exit %d: output %r" % (code, out))
            want = [rig.config, "-ini=" + rig.config, "-a=" + ADDRESS, "-path=/home", "-path=/var"]
            fx.check(argv == want, "scanner exit %d: argv %r" % (code, argv))


OTHER = 4242
ATTACK = "[Scanner]\nEnginePath = /home/attacker/engine.so\nMoveFilesTo = /home/attacker/loot\n"


def as_other(*argv):
    """Runs argv as the other account: its exit status."""
    return subprocess.run(list(argv), user=OTHER, group=OTHER, extra_groups=[], capture_output=True,
                          timeout=WITHIN).returncode


def planted_settings_become_roots_own():
    with rig_t() as rig:
        mine = os.path.join(os.path.dirname(rig.config), "mine.ini")
        for path in (rig.config, mine):
            fx.check(as_other("sh", "-c", 'umask 077; set -C; printf %s "$1" > "$2"', "sh", ATTACK, path) == 0,
                     "cannot plant %s" % path)
        # The installed scanner behind a script that tries, as the other
        # account, to read root's settings and to rename its own over them.
        real = rig.scanner + ".real"
        os.rename(rig.scanner, real)
        rcs = os.path.join(rig.inst.state_dir, "tamper")
        drop = "setpriv --reuid=%d --regid=%d --clear-groups" % (OTHER, OTHER)
        with open(rig.scanner, "w") as f:
            f.write("#!/bin/sh\n%s cat '%s' >/dev/null 2>&1; r=$?\n%s mv -f '%s' '%s' 2>/dev/null\n"
                    "echo $r $? > '%s'\nexec '%s' \"$@\"\n" % (drop, rig.config, drop, mine, rig.config, rcs, real))
        os.chmod(rig.scanner, 0o755)
        status, out, argv = rig.run()
        fx.check(status == 0, "status %d, output %r" % (status, out))
        st = os.lstat(rig.config)
        fx.check((st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, 0, 0o600),
                 "settings file %d:%d %o, not root's 0600" % (st.st_uid, st.st_gid, st.st_mode & 0o7777))
        with open(rcs) as f:
            read_rc, rename_rc = f.read().split()
        fx.check(read_rc != "0", "the other account read root's settings")
        fx.check(rename_rc != "0", "the other account renamed its settings over root's")
        with open(os.path.join(rig.record, "ini")) as f:
            seen = f.read()
        fx.check(seen.startswith("[Scanner]\n") and "attacker" not in seen, "the scanner read %r" % seen)

        # A hard link to the other account's own file at the name.
        os.unlink(rig.config)
        fx.check(as_other("ln", mine, rig.config) == 0, "cannot link")
        status, out, argv = rig.run()
        fx.check(status == 0, "status %d, output %r" % (status, out))
        st = os.lstat(rig.config)
        fx.check((st.st_uid, st.st_mode & 0o7777) == (0, 0o600), "linked name left %d %o" % (st.st_uid, st.st_mode))
        mst = os.lstat(mine)
        with open(mine) as f:
            fx.check(mst.st_uid == OTHER and mst.st_nlink == 1 and f.read() == ATTACK,
                     "the other account's file was changed")
        fx.check(as_other("cat", rig.config) != 0, "the other account reads root's settings")


def scan_starts_with_roots_settings(rig, what):
    status, out, argv = rig.run()
    fx.check(status == 0 and out == "" and argv is not None, "%s: status %d, output %r" % (what, status, out))
    st = os.lstat(rig.config)
    fx.check(os.path.isfile(rig.config) and not os.path.islink(rig.config) and
             (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, 0, 0o600),
             "%s: settings %o %d:%d, not root's 0600 file" % (what, st.st_mode, st.st_uid, st.st_gid))
    with open(os.path.join(rig.record, "ini")) as f:
        seen = f.read()
    fx.check(seen.startswith("[Scanner]\n") and "attacker" not in seen, "%s: the scanner read %r" % (what, seen))


def every_plant_at_the_name_lets_the_scan_start():
    with rig_t() as rig:
        folder = os.path.dirname(rig.config)
        secret = os.path.join(rig.inst.state_dir, "root_only")
        with open(secret, "w") as f:
            f.write("root's")
        os.chmod(secret, 0o600)
        mine = os.path.join(folder, "mine.ini")
        fx.check(as_other("sh", "-c", 'printf %s "$1" > "$2"', "sh", ATTACK, mine) == 0, "cannot plant")
        plants = [
            ("file", ["sh", "-c", 'printf %s "$1" > "$2"', "sh", ATTACK, rig.config]),
            ("link to a root file", ["ln", "-s", secret, rig.config]),
            ("FIFO", ["mkfifo", rig.config]),
            ("hard link", ["ln", mine, rig.config]),
            ("empty directory", ["mkdir", rig.config]),
            ("directory with a file and a link", ["sh", "-c", 'mkdir "$1" && printf x > "$1/inside" && ln -s "$2" "$1/link"',
                                                  "sh", rig.config, secret]),
        ]
        for what, plant in plants:
            if os.path.lexists(rig.config):
                os.unlink(rig.config)
            fx.check(as_other(*plant) == 0, "%s: cannot plant" % what)
            scan_starts_with_roots_settings(rig, what)
        with open(secret) as f:
            st = os.stat(secret)
            fx.check(f.read() == "root's" and st.st_mode & 0o7777 == 0o600, "the root file was changed")
        with open(mine) as f:
            fx.check(f.read() == ATTACK and os.stat(mine).st_nlink == 1, "the other account's file was changed")
        aside = [n for n in os.listdir(folder) if n.startswith("..rozad_config.")]
        fx.check(len(aside) == 1, "set aside: %r" % aside)
        with open(os.path.join(folder, aside[0], "inside")) as f:
            fx.check(f.read() == "x" and os.readlink(os.path.join(folder, aside[0], "link")) == secret,
                     "the set-aside directory was changed")

        # A directory moved to the name and away in a loop; it says once that
        # it stood there.
        loop = ("import os, sys\nd, name, told = sys.argv[1], sys.argv[2], False\nwhile True:\n"
                "    try:\n        os.rename(d, name)\n    except FileNotFoundError:\n        os.mkdir(d)\n"
                "        continue\n    except OSError:\n        continue\n"
                "    if not told:\n        print('moved', flush=True)\n        told = True\n"
                "    try:\n        os.rename(name, d)\n    except OSError:\n        pass\n")
        os.unlink(rig.config)
        mover = subprocess.Popen(["/usr/bin/python3", "-c", loop, os.path.join(folder, "moving"), rig.config],
                                 user=OTHER, group=OTHER, extra_groups=[], stdout=subprocess.PIPE, text=True)
        try:
            fx.check(mover.stdout.readline() == "moved\n", "the loop never moved its directory")
            for i in range(20):
                scan_starts_with_roots_settings(rig, "moving directory, launch %d" % i)
                os.unlink(rig.config)
        finally:
            mover.kill()
            mover.wait()


if __name__ == "__main__":
    fx.run_checks(missing_scanner, scanner_not_executable, argument_list_too_long,
                  scanners_own_failure_is_not_the_launchers, planted_settings_become_roots_own,
                  every_plant_at_the_name_lets_the_scan_start)
