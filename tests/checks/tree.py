"""Runs a source check on a small tree made for the purpose."""
import pathlib
import subprocess
import sys
import tempfile


def run(checker, files):
    """Writes files (path -> text) into a new tree, runs the checker on it; gives its status and stderr lines."""
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in files.items():
            path = pathlib.Path(tmp) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, checker, tmp], capture_output=True, text=True)
        return done.returncode, done.stderr.splitlines()
