"""scripts/install-deps against stand-ins for dpkg-query, apt-cache and apt-get: which Boost it
asks for on machines that offer different versions. Nothing is installed for real."""

import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "install-deps")

# One stand-in program for all three commands, told apart by the name it is called by. The
# machine is described by files in $FAKE: "installed" (Boost packages installed), "offered"
# (Boost packages in the package lists), "offered-after-update" (what `apt-get update` brings);
# every other package counts as installed. apt-get's arguments go to "apt-get.log".
STUB = textwrap.dedent("""\
    #!/usr/bin/env python3
    import os, sys
    fake = os.environ["FAKE"]
    def names(f):
        p = os.path.join(fake, f)
        return open(p).read().split() if os.path.exists(p) else []
    cmd, args = os.path.basename(sys.argv[0]), sys.argv[1:]
    if cmd == "dpkg-query":
        pkg = args[-1]
        if pkg == "libboost1.*-dev":
            for n in ["libboost1.%d-dev" % m for m in range(42, 90)]:
                state = "install ok installed" if n in names("installed") else "unknown ok not-installed"
                print(n, state)
        elif not pkg.startswith("libboost") or pkg in names("installed"):
            print("install ok installed", end="")
        else:
            sys.exit(1)
    elif cmd == "apt-cache":
        if args[0] == "pkgnames":
            print("\\n".join(names("offered") + ["libboost1.81-tools-dev"]))
        elif args[0] == "policy":
            print(args[1] + ":\\n  Installed: (none)\\n  Candidate: " +
                  ("1.0-1" if args[1] in names("offered") else "(none)"))
    elif cmd == "apt-get":
        with open(os.path.join(fake, "apt-get.log"), "a") as log:
            log.write(" ".join(args) + "\\n")
        if "update" in args and os.path.exists(os.path.join(fake, "offered-after-update")):
            os.replace(os.path.join(fake, "offered-after-update"), os.path.join(fake, "offered"))
    elif cmd == "sudo":
        os.execvp(args[0], args)
""")


class BoostChoice(unittest.TestCase):
    def run_script(self, installed=(), offered=(), after_update=None):
        fake = tempfile.mkdtemp(prefix="porch-install-deps-")
        self.addCleanup(shutil.rmtree, fake, True)
        stub = os.path.join(fake, "stub")
        with open(stub, "w") as f:
            f.write(STUB)
        os.chmod(stub, stat.S_IRWXU)
        for cmd in ("dpkg-query", "apt-cache", "apt-get", "sudo"):
            os.symlink(stub, os.path.join(fake, cmd))
        for name, pkgs in (("installed", installed), ("offered", offered),
                           ("offered-after-update", after_update)):
            if pkgs is not None:
                with open(os.path.join(fake, name), "w") as f:
                    f.write("\n".join(pkgs))
        env = dict(os.environ, FAKE=fake, PATH=fake + os.pathsep + os.environ["PATH"])
        p = subprocess.run(["bash", SCRIPT, "run"], env=env, capture_output=True, text=True,
                           timeout=60)
        log = os.path.join(fake, "apt-get.log")
        calls = []
        if os.path.exists(log):
            with open(log) as f:
                calls = f.read().splitlines()
        installs = [c for c in calls if " install " in " " + c + " "]
        return p, calls, installs

    def test_the_newest_offered_from_1_81_on(self):
        p, _, installs = self.run_script(
            offered=["libboost1.74-dev", "libboost1.81-dev", "libboost1.83-dev"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(installs), 1, installs)
        self.assertTrue(installs[0].endswith(" libboost1.83-dev"), installs)

    def test_an_installed_one_is_kept(self):
        p, calls, _ = self.run_script(installed=["libboost1.74-dev", "libboost1.81-dev"],
                                      offered=["libboost1.81-dev", "libboost1.83-dev"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(calls, [], "nothing is missing")

    def test_the_lists_are_fetched_when_they_offer_none(self):
        p, calls, installs = self.run_script(offered=[], after_update=["libboost1.83-dev"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("update -qq", calls[0])
        self.assertTrue(installs[0].endswith(" libboost1.83-dev"), installs)

    def test_too_old_a_system_is_named(self):
        p, _, installs = self.run_script(installed=["libboost1.74-dev"],
                                         offered=["libboost1.74-dev"])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(installs, [])
        self.assertIn("no libboost1.81-dev or later in the package lists", p.stderr)
        self.assertIn("Debian 12 (bookworm) or later", p.stderr)


if __name__ == "__main__":
    unittest.main()
