"""A private headless sway for the benchmarks that need a Wayland session.

sway refuses to run as root: it runs as the unprivileged user 65534 with a
private XDG_RUNTIME_DIR owned by that user. A headless seat has no keyboard
and clients get one only while a virtual keyboard exists, so one is kept
alive for the session: wtype's virtual keyboard, sleeping for the given
time without pressing anything (`tolvo-helper press` of a code that no key
has now fails at once)."""

import glob
import os
import shutil
import subprocess
import tempfile
import time

NOBODY = 65534
KEEP_ALIVE_MS = 3_600_000


class Sway:
    def __init__(self, helper, layout="us", xwayland=False):
        self.dir = tempfile.mkdtemp(prefix="bsw-", dir="/tmp")
        os.chown(self.dir, NOBODY, NOBODY)
        os.chmod(self.dir, 0o700)
        config = os.path.join(self.dir, "config")
        with open(config, "w") as out:
            out.write(("xwayland force\n" if xwayland else "xwayland disable\n") +
                      "default_border none\n")
            # XWayland's display number, for the X clients of a session with one.
            if xwayland:
                out.write(f"exec sh -c 'echo \"$DISPLAY\" > {self.dir}/display'\n")
        os.chown(config, NOBODY, NOBODY)
        env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": self.dir, "HOME": self.dir,
               "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
               "WLR_RENDERER": "pixman", "XKB_DEFAULT_LAYOUT": layout}
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sway", "-c", config],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        wayland, sock = None, None
        display = None
        while time.monotonic() < deadline and not (wayland and sock and (display or not xwayland)):
            time.sleep(0.05)
            names = [n for n in os.listdir(self.dir) if n.startswith("wayland-") and "." not in n]
            socks = glob.glob(os.path.join(self.dir, "sway-ipc.*"))
            wayland = names[0] if names else None
            sock = socks[0] if socks else None
            if xwayland and os.path.exists(os.path.join(self.dir, "display")):
                with open(os.path.join(self.dir, "display")) as f:
                    display = f.read().strip() or None
        if not (wayland and sock and (display or not xwayland)):
            self.stop()
            raise RuntimeError("headless sway did not start")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, WAYLAND_DISPLAY=wayland,
                        SWAYSOCK=sock)
        self.env.pop("DISPLAY", None)
        if display:
            self.env["DISPLAY"] = display
        self.keeper = subprocess.Popen(["/usr/bin/wtype", "-s", str(KEEP_ALIVE_MS), ""],
                                       env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def stop(self):
        for proc in (getattr(self, "keeper", None), self.proc):
            if proc and proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=5)
        shutil.rmtree(self.dir, ignore_errors=True)
