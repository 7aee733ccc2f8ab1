"""An HTML usage report folded from two sink files.

Two agent hosts meter their model calls into sink files of their own: OpenAI,
Anthropic, Gemini and a self-hosted vLLM server, with prompt caching,
reasoning and origin-reported latency. The report command folds both files
into one self-contained page: the table, billable tokens per row split into
fresh input, cache writes, cache reads, output and reasoning outside the
output, latency, and billable tokens over time.

    python examples/report_html.py [OUT_DIR] [--by DIMENSION] [--screenshot PNG]

`--screenshot` renders the page with headless Chromium (Debian's `chromium`).
"""

import argparse
import datetime
import json
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import korvel_gateway as kg

KEYS = [  # (virtual key, subject, group)
    ("vk_research_ana", "ana", "research"),
    ("vk_research_raj", "raj", "research"),
    ("vk_support_bot", "support-bot", "support"),
    ("vk_nightly_etl", "etl", None),
]

# (provider slug, model, response body builder): each body in its provider's own shape.
MODELS = [
    ("openai", "gpt-4o", lambda r: {"usage": {
        "prompt_tokens": (p := r.randint(800, 6000)), "completion_tokens": r.randint(80, 700),
        "prompt_tokens_details": {"cached_tokens": r.choice([0, p // 2, p - 200])},
        "duration_ms": r.randint(600, 2400), "time_to_first_token_ms": r.randint(180, 500)}}),
    ("openai", "o4-mini", lambda r: {"usage": {
        "prompt_tokens": r.randint(500, 3000), "completion_tokens": (c := r.randint(600, 4000)),
        "completion_tokens_details": {"reasoning_tokens": c * 3 // 4},
        "duration_ms": r.randint(3000, 14000), "time_to_first_token_ms": r.randint(1500, 6000)}}),
    ("anthropic", "claude-sonnet-4", lambda r: {"usage": {
        "input_tokens": r.randint(200, 1500), "output_tokens": r.randint(150, 900),
        "cache_creation_input_tokens": r.choice([0, 0, 0, 4096]),
        "cache_read_input_tokens": r.choice([0, 4096, 4096, 8192])}}),
    ("gemini", "gemini-2.5-pro", lambda r: {"usageMetadata": {
        "promptTokenCount": r.randint(1000, 5000), "candidatesTokenCount": r.randint(100, 800),
        "thoughtsTokenCount": r.randint(200, 2500)}}),
    ("vllm", "qwen2.5-32b", lambda r: {"usage": {
        "prompt_tokens": r.randint(300, 2500), "completion_tokens": r.randint(50, 500),
        "duration_ms": r.randint(250, 1400), "time_to_first_token_ms": r.randint(40, 160)}}),
]


def write_sinks(directory: Path, calls: int = 600, hours: int = 36) -> list[Path]:
    """Meter `calls` model calls on two hosts; return their sink files."""
    rng = random.Random(2026)
    sinks = [directory / "host-a.jsonl", directory / "host-b.jsonl"]
    for path in sinks:
        path.unlink(missing_ok=True)
    hosts = [kg.Gateway(sink_path=str(path)) for path in sinks]
    for gw in hosts:
        for key, subject, group in KEYS:
            gw.add_virtual_key(key, subject=subject, group=group)
    for i in range(calls):
        key = rng.choices([k for k, _, _ in KEYS], weights=[5, 3, 8, 2])[0]
        provider, model, body = rng.choices(MODELS, weights=[6, 2, 4, 3, 5])[0]
        rng.choice(hosts).meter(key, provider, model, json.dumps(body(rng)), session_id=f"s-{i // 12}")

    # The gateways stamp events with the current time. A real sink fills up over
    # days; to show the chart, spread the calls over the last `hours` hours, with
    # office hours busier than the night.
    end = datetime.datetime(2026, 3, 4, 18, 0, tzinfo=datetime.timezone.utc)
    for path in sinks:
        lines = []
        for line in path.read_text().splitlines():
            event = json.loads(line)
            while True:
                at = end - datetime.timedelta(seconds=rng.uniform(0, hours * 3600))
                if rng.random() < (0.9 if 8 <= at.hour < 19 else 0.25):
                    break
            event["occurred_at"] = at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
            lines.append(json.dumps(event, separators=(",", ":")))
        lines.sort(key=lambda text: json.loads(text)["occurred_at"])
        path.write_text("\n".join(lines) + "\n")
    return sinks


def screenshot(page: Path, png: Path) -> None:
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        sys.exit("chromium is not installed (Debian: apt-get install chromium)")
    with tempfile.TemporaryDirectory() as profile:
        subprocess.run(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             f"--user-data-dir={profile}", f"--screenshot={png.resolve()}", "--window-size=1200,1600",
             page.resolve().as_uri()],
            check=True, capture_output=True, timeout=120,
        )
    print(f"screenshot: {png}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", nargs="?", help="where the sinks and the page go (default: a temporary folder)")
    parser.add_argument("--by", default="model", help="report dimension (default: model)")
    parser.add_argument("--screenshot", metavar="PNG", help="render the page to a PNG with headless Chromium")
    args = parser.parse_args()

    directory = Path(args.out_dir or tempfile.mkdtemp(prefix="korvel-report-"))
    directory.mkdir(parents=True, exist_ok=True)
    sinks = write_sinks(directory)
    page = directory / "report.html"
    subprocess.run(
        [sys.executable, "-m", "korvel_gateway", "report", *(p.name for p in sinks), "--by", args.by,
         "--html", page.name],
        check=True, cwd=directory,
    )
    print(f"\nreport: {page}")
    if args.screenshot:
        screenshot(page, Path(args.screenshot))


if __name__ == "__main__":
    main()
