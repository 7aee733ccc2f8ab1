"""Korvel — the metering layer for AI agents (in-process Python middleware)."""

import logging as _logging
import os as _os
import sys as _sys

from . import _native
from ._native import (
    KorvelProviderError,
    wire_contract_version,
    chat_contract_version,
    chat_contract_minor,
    parse_usage,
    provider_spec,
    provider_descriptor_json,
    provider_models_json,
    chat_contract_schema_json,
    ProviderRuntime,
    TypedProvider,
    TypedEventStreamIter,
    Gateway,
    fold_usage_jsonl,
)

__doc__ = _native.__doc__

# Kept equal to the distribution's version in pyproject.toml (a test holds
# them together), so it needs no metadata lookup at import.
__version__ = "0.1.0"

# The engine reports warnings (clamped usage counts, failed attempts) through
# `logging`; like any library, it stays silent unless the host configures it.
# Every logger it reports on has a NullHandler: the "korvel" tree, and the
# attempt observer's, which keeps its own name for the hosts that filter on it.
for _name in ("korvel", "korvel_providers::attempt"):
    _logging.getLogger(_name).addHandler(_logging.NullHandler())
del _name


class _LedgerDrain:
    """A weakly referable key for multiprocessing's after-fork registry."""


_LEDGER_DRAIN = _LedgerDrain()


def _drain_ledgers_when_a_forked_worker_ends() -> None:
    # multiprocessing ends a forked worker with os._exit, which skips atexit
    # (where shared ledgers apply their queued charges), but runs its own
    # finalizers. The worker's start clears those it inherited, then runs the
    # after-fork hooks: register there.
    util = _sys.modules.get("multiprocessing.util")
    if util is not None:
        util.register_after_fork(
            _LEDGER_DRAIN, lambda _: util.Finalize(None, _native._drain_ledgers, exitpriority=0))


_os.register_at_fork(after_in_child=_drain_ledgers_when_a_forked_worker_ends)

__all__ = [
    "KorvelProviderError",
    "wire_contract_version",
    "chat_contract_version",
    "chat_contract_minor",
    "parse_usage",
    "provider_spec",
    "provider_descriptor_json",
    "provider_models_json",
    "chat_contract_schema_json",
    "ProviderRuntime",
    "TypedProvider",
    "TypedEventStreamIter",
    "Gateway",
    "fold_usage_jsonl",
]
