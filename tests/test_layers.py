"""The C++ layers, as the includes draw them.

The build links each library only to those below it, but it cannot see an
include that reaches upwards; this test does. Every folder has a rank, and a
file may include only files of its own folder or of a lower rank.
"""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^">]+)[">]', re.MULTILINE)

FAMILIES = ("openai_compat", "responses", "anthropic", "gemini", "cohere", "ollama")

# Lower ranks first. Folders of one rank may not include each other.
RANKS = {
    "core": 0,
    "core/json": 1,
    "core/chat": 2,
    "core/schema": 2,
    "core/metering": 3,
    "ledger": 10,
    "gateway": 11,
    "providers/runtime": 20,
    "providers/http": 21,
    "providers/errors": 22,
    "providers/transport": 23,
    "providers/resilience": 24,
    "providers/typed": 25,
    "providers/decoding": 26,
    "providers/stream": 27,
    "providers/family": 28,
    **{f"providers/{name}": 29 for name in FAMILIES},
    "providers/families": 30,
    "providers/handles": 31,
    "binding": 40,
}
# Libraries that sit beside each other, not above: neither includes the other.
APART = {("ledger", "providers"), ("gateway", "providers")}


def folder_of(path: str) -> str | None:
    parent = str(pathlib.PurePosixPath(path).parent)
    return parent if parent in RANKS else None


def library(folder: str) -> str:
    return folder.split("/")[0]


def sources():
    for top in ("core", "ledger", "gateway", "providers", "binding"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in (".h", ".cpp"):
                yield path.relative_to(ROOT).as_posix()


def test_every_source_folder_has_a_rank():
    assert sorted({str(pathlib.PurePosixPath(p).parent) for p in sources()} - RANKS.keys()) == []


def upward_includes(path: str) -> list[str]:
    here = folder_of(path)
    wrong = []
    for target in INCLUDE.findall((ROOT / path).read_text(encoding="utf-8")):
        if target == "Python.h" and library(here) != "binding":
            wrong.append(target)
        there = folder_of(target)
        if there is None or there == here:
            continue
        if (library(here), library(there)) in APART or RANKS[there] >= RANKS[here]:
            wrong.append(target)
    return wrong


def test_includes_point_downwards():
    wrong = {path: targets for path in sources() if (targets := upward_includes(path))}
    assert wrong == {}
