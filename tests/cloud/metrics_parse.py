"""Reads a scrape of the Prometheus text format on stdin with the Prometheus client's own
parser and prints its samples as JSON lines: {"family", "type", "name", "labels", "value"}.
A text the parser refuses ends with status 1 and its reason on stderr."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        for sample in family.samples:
            value = sample.value
            print(json.dumps({
                "family": family.name,
                "type": family.type,
                "name": sample.name,
                "labels": sample.labels,
                "value": value if math.isfinite(value) else str(value),
            }))
except Exception as e:  # the parser raises ValueError and others for a malformed text
    print(f"metrics_parse: {type(e).__name__}: {e}", file=sys.stderr)
    sys.exit(1)
