# SPDX-License-Identifier: MIT
"""The binding's types, checked with mypy (Debian's python3-mypy):

    cd python && /usr/bin/python3 tests/typecheck.py

`mypy --strict` must pass on the package and on tests/typing/plain_str.py
(plain str code), and must report an error on each line of
tests/typing/wrong_types.py marked `# error`, and on no other. Exits
non-zero, listing what differs, otherwise."""

import os
import re
import sys

from mypy import api

HERE = os.path.dirname(os.path.abspath(__file__))
os.chdir(os.path.dirname(HERE))  # python/, where the package is


def mypy(*paths):
    out, err, status = api.run(["--strict", "--no-incremental", "--show-error-codes", *paths])
    if status == 2:
        sys.exit("mypy failed to run:\n" + out + err)
    return [line for line in out.splitlines() if ": error:" in line]


problems = []
for path in ("varnak", "tests/typing/plain_str.py"):
    problems += ["unexpected: " + e for e in mypy(path)]

wrong = "tests/typing/wrong_types.py"
with open(wrong) as f:
    marked = {n for n, line in enumerate(f, 1) if re.search(r"#\s*error\b", line)}
reported = {}
for e in mypy(wrong):
    m = re.match(re.escape(wrong) + r":(\d+): error", e)
    if m:
        reported.setdefault(int(m.group(1)), e)
    else:
        problems.append("unexpected: " + e)
problems += ["no error on %s:%d, which is marked" % (wrong, n) for n in sorted(marked - set(reported))]
problems += ["unexpected: " + reported[n] for n in sorted(set(reported) - marked)]

if problems:
    sys.exit("\n".join(problems))
print("types: the package and plain str code pass mypy --strict; %d marked mistakes are caught"
      % len(marked))
