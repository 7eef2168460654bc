"""Runs a command and prints one JSON line to stderr: its wall time and the processor time (user
and system) of it and every process under it that was waited for, in seconds.

  python measure.py <command> [<arg>...]
"""

import json
import resource
import subprocess
import sys
import time

started = time.monotonic()
code = subprocess.run(sys.argv[1:]).returncode
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"wall": time.monotonic() - started, "cpu": usage.ru_utime + usage.ru_stime}), file=sys.stderr)
sys.exit(code)
