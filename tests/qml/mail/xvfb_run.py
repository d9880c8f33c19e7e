#!/usr/bin/python3
"""Runs a command on a private Xvfb (its own display number) and ends that Xvfb afterwards."""
import os
import subprocess
import sys

r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                        pass_fds=[w], stderr=subprocess.DEVNULL)
os.close(w)
num = b""
while not num.endswith(b"\n"):
    chunk = os.read(r, 16)
    if not chunk:
        break
    num += chunk
env = dict(os.environ, DISPLAY=":" + num.decode().strip(), QT_QPA_PLATFORM="xcb")
env.pop("WAYLAND_DISPLAY", None)
try:
    code = subprocess.call(sys.argv[1:], env=env)
finally:
    xvfb.terminate()
    xvfb.wait()
sys.exit(code)
