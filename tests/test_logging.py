"""Diagnostics through `logging`: silent while the host leaves logging
unconfigured, and a handler that parses on the reporting thread cannot
disturb the document that thread is still reading."""

import json
import logging
import pathlib
import re
import subprocess
import sys

import pytest

import korvel_gateway as kg
from support.calls import collect
from support.fake_provider import Reply, Stream, sse
from support.families import OPENAI_COMPAT, REQUEST

ROOT = pathlib.Path(__file__).resolve().parent.parent
ENGINE = ["core", "providers", "gateway", "ledger"]


def diagnostic_targets() -> list[str]:
    """Every logger name the engine reports on, read from its sources."""
    targets = set()
    for folder in ENGINE:
        for path in sorted((ROOT / folder).rglob("*.[ch]*")):
            text = path.read_text()
            constants = dict(re.findall(r'constexpr std::string_view (\w+) = "([^"]+)"', text))
            for arg in re.findall(r"diag::(?:warn|emit)\(\s*(?:diag::Level::\w+\s*,\s*)?([^,]+),", text):
                arg = arg.strip()
                assert arg.startswith('"') or arg in constants, f"{path}: cannot read the target {arg}"
                targets.add(arg.strip('"') if arg.startswith('"') else constants[arg])
    return sorted(targets)


REPORT = """
import sys
import korvel_gateway as kg
for target in sys.argv[1:]:
    for level in ("error", "warn"):
        kg._native._diagnostic(level, target, f"{level} on {target}")
"""


def test_diagnostics_are_silent_until_logging_is_configured():
    targets = diagnostic_targets()
    # Outside the "korvel" tree, and kept by that name: hosts may filter on it.
    assert "korvel_providers::attempt" in targets
    assert {"korvel.sink", "korvel.ledger", "korvel.usage.absurd_count"} <= set(targets)
    quiet = subprocess.run([sys.executable, "-c", REPORT, *targets], capture_output=True, text=True, timeout=120)
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "", "")
    # The same reports do reach a host that configures logging.
    loud = subprocess.run([sys.executable, "-c", "import logging; logging.basicConfig()" + REPORT, *targets],
                          capture_output=True, text=True, timeout=120)
    assert loud.returncode == 0
    for target in targets:
        assert f"ERROR:{target}:error on {target}" in loud.stderr.splitlines()
        assert f"WARNING:{target}:warn on {target}" in loud.stderr.splitlines()


# --- a handler that parses -------------------------------------------------

# Larger than anything the call parses, so a reused parser must grow its buffers.
OTHER = '{"usage":{"prompt_tokens":1,"completion_tokens":2,"pad":[%s]}}' % ",".join(["1"] * 20_000)
# Output past the plausible ceiling: reported, and read as 0.
ABSURD = {"prompt_tokens": 777, "completion_tokens": 50_000_000_001, "prompt_tokens_details": {"cached_tokens": 7},
          "completion_tokens_details": {"reasoning_tokens": 5}}


class Reparsing(logging.Handler):
    """Parses another body inside emit(), on whatever thread reported."""

    def __init__(self):
        super().__init__()
        self.seen, self.parsed = [], []

    def emit(self, record):
        self.seen.append(record.name)
        self.parsed.append(kg.parse_usage("openai", OTHER)["tokens_in"])


@pytest.fixture
def reparsing():
    logger = logging.getLogger("korvel")
    handler, old_level = Reparsing(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.WARNING)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old_level)


@pytest.mark.asyncio
async def test_a_handler_parsing_mid_decode_leaves_a_completed_call_intact(server, reparsing):
    answer = {"id": "c1", "model": "m-1", "usage": ABSURD,
              "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello!"}, "finish_reason": "stop"}]}
    llm = OPENAI_COMPAT.handle(server, "sk-test", "openai", kg.ProviderRuntime())
    for _ in range(3):
        server.enqueue(Reply(answer))
        response = json.loads(await llm.complete_json(json.dumps(REQUEST)))
        assert (response["id"], response["model"], response["output"]) == ("c1", "m-1", {"content": "Hello!"})
        usage = response["usage"]
        assert (usage["tokens_in"], usage["cache_read_tokens"], usage["reasoning_tokens"], usage["tokens_out"]) == (
            770, 7, 5, 0)
        assert response["extensions"]["openai"] == answer
    assert "korvel.usage.absurd_count" in reparsing.seen
    assert set(reparsing.parsed) == {1}


@pytest.mark.asyncio
async def test_a_handler_parsing_mid_decode_leaves_a_stream_intact(server, reparsing):
    chunks = [
        {"id": "c1", "model": "m-1", "choices": [{"index": 0, "delta": {"role": "assistant", "content": "Hel"}}]},
        {"id": "c1", "model": "m-1", "choices": [{"index": 0, "delta": {"content": "lo!"}}]},
        {"id": "c1", "model": "m-1", "usage": ABSURD,
         "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
    ]
    llm = OPENAI_COMPAT.handle(server, "sk-test", "openai", kg.ProviderRuntime())
    for gap in (0.0, 0.02):  # read as fast as it arrives, and caught up with it
        server.enqueue(Stream(sse(*chunks), gap=gap))
        events = await collect(llm.stream_json(json.dumps(REQUEST)))
        assert [e["event"] for e in events] == ["response_start", "text_delta", "text_delta", "usage", "finish"]
        assert "".join(e["delta"] for e in events if e["event"] == "text_delta") == "Hello!"
        assert events[-1] == {"event": "finish", "reason": "stop"}
        usage = events[3]["usage"]
        assert (usage["tokens_in"], usage["cache_read_tokens"], usage["reasoning_tokens"], usage["tokens_out"]) == (
            770, 7, 5, 0)
    assert "korvel.usage.absurd_count" in reparsing.seen
    assert set(reparsing.parsed) == {1}
