#!/usr/bin/env python3
"""Follows docs/guide/own-app.md in a temporary copy of the tree, so the guide cannot go stale.

    own_app_test.py SOURCE_DIR GUIDE

The steps come from the page itself: a block after `<!-- own-app: file PATH -->` is written to
PATH, one after `<!-- own-app: append PATH -->` is added to the end of PATH, and each line of one
after `<!-- own-app: run -->` is run with bash in the copy's top folder, where it must exit 0 and
print `audit: clean`. The copy holds the files git tracks or would track (not build/ or dist/)
and is removed at the end.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

STEP = re.compile(r"<!-- own-app: (file|append|run)(?: (\S+))? -->\n```[^\n]*\n(.*?)```",
                  re.S)


def steps(guide):
    with open(guide, encoding="utf-8") as f:
        found = [(m.group(1), m.group(2), m.group(3)) for m in STEP.finditer(f.read())]
    kinds = {kind for kind, _, _ in found}
    if not {"file", "append", "run"} <= kinds:
        sys.exit("own_app_test.py: %s has no marked %s step"
                 % (guide, ", ".join(sorted({"file", "append", "run"} - kinds))))
    return found


def copy_tree(source, target):
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True).stdout
    for name in listed.decode().split("\0"):
        path = os.path.join(source, name)
        if name and os.path.isfile(path):
            os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(target, name))


def main():
    source, guide = sys.argv[1], sys.argv[2]
    plan = steps(guide)
    top = tempfile.mkdtemp(prefix="flipsim-own-app-")
    # A make above this test (make test) must not lend its jobs to the copy's own make.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    failures = []
    try:
        tree = os.path.join(top, "tree")
        copy_tree(source, tree)
        for kind, path, body in plan:
            if kind == "run":
                for line in body.splitlines():
                    if not line.strip() or line.lstrip().startswith("#"):
                        continue
                    run = subprocess.run(["bash", "-c", line], cwd=tree, env=env,
                                         capture_output=True, text=True)
                    out = run.stdout + run.stderr
                    if run.returncode != 0 or "audit: clean" not in run.stdout:
                        failures.append("%s\n  exited %d; its last lines:\n%s" % (
                            line, run.returncode, "\n".join(out.splitlines()[-25:])))
                        break
                    print("ran: " + line)
                continue
            target = os.path.join(tree, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if kind == "append":
                with open(target, encoding="utf-8") as f:
                    text = f.read()
                if text and not text.endswith("\n"):
                    text += "\n"
                body = text + body
            with open(target, "w", encoding="utf-8") as f:
                f.write(body)
    finally:
        shutil.rmtree(top)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
