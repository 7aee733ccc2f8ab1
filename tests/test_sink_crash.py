"""The sink under hostile conditions: writers killed mid-run, a directory that
vanishes or turns read-only, a full file system."""

import json
import logging
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import korvel_gateway as kg

# Meters as fast as it can and reports each request id on stdout once
# `meter` has returned it; lines of varied length cross page boundaries.
WRITER = r"""
import os, sys, korvel_gateway as kg
g = kg.Gateway(sys.argv[1])
worker = sys.argv[2]
g.add_virtual_key("k", subject=worker)
body = '{"usage":{"prompt_tokens":%d,"completion_tokens":3}}'
i = 0
while True:
    event = g.meter("k", "openai", "m" * (i * 37 % 3000), body % i, session_id=worker)
    os.write(1, (event["request_id"] + "\n").encode())
    i += 1
"""

LINE_START = '{"schema_version":'


def read_ids(stream, into):
    for line in stream:
        if line.endswith(b"\n"):
            into.append(line.decode().strip())


def classify(path):
    """The sink's lines as (whole events, events glued after a fragment, fragments)."""
    whole, glued, fragments = [], [], []
    lines = path.read_text(encoding="utf-8").split("\n")
    if lines[-1] == "":
        lines.pop()
    for n, line in enumerate(lines):
        try:
            whole.append(json.loads(line))
            continue
        except ValueError:
            pass
        at = line.rfind(LINE_START)
        if at <= 0 and n == len(lines) - 1:
            fragments.append(line)  # the last writer was killed mid-line
            continue
        assert at > 0, f"a line that is neither an event nor a fragment before one: {line[:200]!r}"
        glued.append(json.loads(line[at:]))
        fragments.append(line[:at])
    return whole, glued, fragments


def test_killed_writers_lose_no_returned_event(tmp_path):
    sink = tmp_path / "usage.jsonl"
    rounds, per_round = 3, 4
    reported = {}  # worker -> ids it saw returned
    rng = random.Random(7)
    for r in range(rounds):
        procs = []
        for n in range(per_round):
            worker = f"w{r}_{n}"
            p = subprocess.Popen([sys.executable, "-c", WRITER, str(sink), worker], stdout=subprocess.PIPE)
            ids = reported.setdefault(worker, [])
            reader = threading.Thread(target=read_ids, args=(p.stdout, ids))
            reader.start()
            procs.append((p, reader, ids))
        # Every writer is well under way before the kills begin.
        deadline = time.monotonic() + 120
        while any(len(ids) < 1000 for _, _, ids in procs) and time.monotonic() < deadline:
            time.sleep(0.01)
        for p, _, _ in procs:
            time.sleep(rng.uniform(0, 0.2))
            p.send_signal(signal.SIGKILL)
        for p, reader, _ in procs:
            assert p.wait(timeout=60) == -signal.SIGKILL
            reader.join(timeout=60)
            p.stdout.close()

    whole, glued, fragments = classify(sink)
    # A fragment can only be the cut-off line of a writer that was killed;
    # every kill leaves at most one.
    assert len(fragments) <= rounds * per_round
    for fragment in fragments:
        assert fragment.startswith(LINE_START) or LINE_START.startswith(fragment)
    in_file = {(e["session_id"], e["request_id"]) for e in whole + glued}
    assert len(in_file) == len(whole) + len(glued)  # no event twice
    missing = [(w, i) for w, ids in reported.items() for i in ids if (w, i) not in in_file]
    assert missing == []
    total = sum(len(ids) for ids in reported.values())
    assert total >= rounds * per_round * 1000
    # The report's fold reads the same events back.
    _, events, malformed = kg.fold_usage_jsonl(sink.read_bytes(), "total")
    assert (events, len(malformed)) == (len(whole) + len(glued), len(fragments))
    print(f"{rounds * per_round} processes killed, {total} returned ids, {events} events in the sink, "
          f"{len(fragments)} torn lines")


def sink_records(caplog):
    return [r for r in caplog.records if r.name == "korvel.sink"]


def test_a_vanished_sink_directory_is_reported_once_per_run(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="korvel")
    folder = tmp_path / "sink"
    folder.mkdir()
    path = folder / "usage.jsonl"
    g = kg.Gateway(str(path))
    g.add_virtual_key("k", group="g")
    for i in range(3):
        g.meter_tokens("k", "p", "m", i, 1)
    assert sink_records(caplog) == []

    shutil.rmtree(folder)
    returned = [g.meter_tokens("k", "p", "m", i, 1)["request_id"] for i in range(50)]
    assert len(set(returned)) == 50
    (warning,) = sink_records(caplog)
    assert (warning.levelno, warning.getMessage()) == (
        logging.WARNING, "usage sink cannot be written; events are kept in memory only")
    assert (warning.path, warning.error) == (str(path), "No such file or directory")

    folder.mkdir()
    for i in range(2):
        g.meter_tokens("k", "p", "m", i, 1)
    warning, back = sink_records(caplog)
    assert (back.levelno, back.getMessage(), back.lost) == (logging.INFO, "usage sink written again", 50)
    assert len(path.read_text().splitlines()) == 2
    # The gateway kept every event and charged every call.
    assert len(g.events()) == 55 and g.spent("group:g") == sum(range(3)) + sum(range(50)) + 1 + 55

    # A second run of failures is reported again.
    shutil.rmtree(folder)
    g.meter_tokens("k", "p", "m", 1, 1)
    assert len(sink_records(caplog)) == 3


# Runs inside its own mount namespace: a small tmpfs as the sink's file
# system, turned read-only, then filled. Prints what it saw as JSON.
MOUNTED = textwrap.dedent(r"""
    import json, logging, os, subprocess, sys
    import korvel_gateway as kg

    root = sys.argv[1]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", root], check=True)
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append([record.getMessage(), getattr(record, "error", None), getattr(record, "lost", None)])
    logging.getLogger("korvel").addHandler(Keep())
    logging.getLogger("korvel").setLevel(logging.DEBUG)

    path = os.path.join(root, "usage.jsonl")
    g = kg.Gateway(path)
    g.add_virtual_key("k")
    metered = 0
    def meter(n):
        global metered
        for _ in range(n):
            g.meter_tokens("k", "p", "m" * 200, metered, 1)
            metered += 1

    meter(5)
    subprocess.run(["mount", "-o", "remount,ro", root], check=True)
    meter(20)
    subprocess.run(["mount", "-o", "remount,rw", root], check=True)
    meter(5)
    # Fill the file system, then meter past its end.
    fd = os.open(os.path.join(root, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"x" * 1024)
    except OSError:
        pass
    os.close(fd)
    os.truncate(os.path.join(root, "filler"), 40 * 1024)
    meter(300)
    os.remove(os.path.join(root, "filler"))
    meter(3)
    with open(path, "rb") as f:
        data = f.read()
    rows, events, malformed = kg.fold_usage_jsonl(data, "total")
    print(json.dumps({"records": records, "metered": metered, "kept": len(g.events()),
                      "events": events, "malformed": malformed}))
""")


def in_mount_namespace(*argv):
    """Runs argv in a private mount namespace, or returns None when none can be made."""
    for unshare in (["unshare", "-m", "--propagation", "private"], ["unshare", "-rm", "--propagation", "private"]):
        try:
            probe = subprocess.run(unshare + ["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", "/mnt"],
                                   capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            return None
        if probe.returncode == 0:
            return subprocess.run(unshare + list(argv), capture_output=True, text=True, timeout=300)
    return None


def test_read_only_and_full_file_systems(tmp_path):
    root = tmp_path / "mnt"
    root.mkdir()
    run = in_mount_namespace(sys.executable, "-c", MOUNTED, str(root))
    if run is None:
        pytest.skip("no private mount namespace here (needs root or user namespaces) for a small tmpfs")
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout)
    read_only, back, full, back_again = seen["records"]
    assert read_only[:2] == ["usage sink cannot be written; events are kept in memory only",
                             "Read-only file system"]
    assert back == ["usage sink written again", None, 20]
    assert full[:2] == ["usage sink cannot be written; events are kept in memory only", "No space left on device"]
    assert back_again[0] == "usage sink written again"
    # Every call returned and kept its event; every one that the file lost was
    # counted as lost, and at most one line was cut off when the disk filled.
    assert seen["kept"] == seen["metered"] == 333
    assert seen["events"] + 20 + back_again[2] == seen["metered"]
    assert len(seen["malformed"]) <= 1
