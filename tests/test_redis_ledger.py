"""Budgets and spend shared through a real Redis: across gateways, processes
and outages of the server."""

from __future__ import annotations

import json
import logging
import multiprocessing
import os
import subprocess
import sys
import threading
import time

import pytest

import korvel_gateway as kg
from support.redis_server import REDIS_SERVER, RedisServer, free_port

pytestmark = pytest.mark.skipif(REDIS_SERVER is None, reason="redis-server is not installed (Debian: redis-server)")

U64_MAX = 2**64 - 1


@pytest.fixture
def redis(tmp_path):
    server = RedisServer(tmp_path)
    server.start()
    yield server
    server.kill()


def wait_for(predicate, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def ledger_warnings(caplog):
    return [r for r in caplog.records if r.name == "korvel.ledger" and r.levelno == logging.WARNING]


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "url",
    [
        pytest.param("http://127.0.0.1:6379/0", id="scheme"),
        pytest.param("redis://", id="no-host"),
        pytest.param("redis://:hunter2@127.0.0.1:notaport/0", id="port"),
        pytest.param("redis://127.0.0.1:70000/0", id="port-range"),
        pytest.param("redis://:hunter2@127.0.0.1:6379/x", id="db"),
        pytest.param("redis://admin:hunter2@127.0.0.1:6379/0", id="username"),
    ],
)
def test_malformed_url_is_a_value_error_that_hides_the_password(url):
    with pytest.raises(ValueError, match="redis://") as e:
        kg.Gateway(ledger=url)
    assert "hunter2" not in str(e.value)


def test_ledger_arguments_are_keyword_only_and_typed(tmp_path):
    with pytest.raises(TypeError):
        kg.Gateway(None, "redis://127.0.0.1:6379/0")
    with pytest.raises(TypeError, match="ledger"):
        kg.Gateway(ledger=6379)
    with pytest.raises(TypeError, match="ledger_prefix"):
        kg.Gateway(ledger="redis://127.0.0.1:1/0", ledger_prefix=None)


def test_hiredis_is_loaded_only_for_a_shared_ledger():
    port = free_port()  # nothing listens: the gateway starts in an outage
    script = f"""
import korvel_gateway as kg
def loaded():
    return "libhiredis" in open("/proc/self/maps").read()
g = kg.Gateway()
g.add_virtual_key("k", group="g")
g.meter_tokens("k", "openai", "m", 1, 2)
print(loaded())
kg.Gateway(ledger="redis://127.0.0.1:{port}/0")
print(loaded())
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "True"]


# ---------------------------------------------------------------------------
# One ledger for every gateway with the same server and prefix


def test_gateways_share_budgets_and_spend_by_prefix(redis):
    a = kg.Gateway(ledger=redis.url)
    b = kg.Gateway(ledger=redis.url)
    other = kg.Gateway(ledger=redis.url, ledger_prefix="tenant2:")
    for g in (a, b, other):
        g.add_virtual_key("vk_alice", subject="alice", group="platform")
        g.add_virtual_key("vk_bob")
    a.set_budget("group:platform", 1000)
    assert b.check_budget("group:platform", 1000) and not b.check_budget("group:platform", 1001)
    assert other.check_budget("group:platform", 10**9)  # another prefix is another ledger

    event = a.meter("vk_alice", "openai", "gpt-4o", json.dumps({"usage": {"prompt_tokens": 300, "completion_tokens": 100}}))
    b.meter_tokens("vk_alice", "anthropic", "claude", 200, 50, cache_creation_tokens=25, cache_read_tokens=25)
    b.meter_tokens("vk_bob", "openai", "gpt-4o", 7, 0)
    assert event["tokens_in"] == 300
    # Charges are written behind: another gateway sees them once applied.
    wait_for(lambda: redis.get_int("korvel:spent:group:platform") == 700, what="the charges")
    wait_for(lambda: redis.get_int("korvel:spent:vk:vk_bob") == 7, what="the charges")
    for g in (a, b):
        assert g.spent("group:platform") == 700
        assert g.spent("vk:vk_bob") == 7
        assert g.check_budget("group:platform", 300) and not g.check_budget("group:platform", 301)
    assert other.spent("group:platform") == 0
    assert redis.get_int("korvel:spent:group:platform") == 700
    assert redis.get_int("korvel:limit:group:platform") == 1000

    b.set_budget("group:platform", 600)  # replaced for everyone; spend stays
    assert not a.check_budget("group:platform", 0) and a.spent("group:platform") == 700
    # Events stay per gateway, as without the option.
    assert len(a.events()) == 1 and len(b.events()) == 2


def test_spend_saturates_and_zero_limits_behave_as_in_memory(redis):
    shared = kg.Gateway(ledger=redis.url)
    local = kg.Gateway()
    for g in (shared, local):
        g.add_virtual_key("k", group="g")
        g.set_budget("group:g", 0)
        assert g.check_budget("group:g", 0) and not g.check_budget("group:g", 1)
        g.meter_tokens("k", "p", "m", U64_MAX - 5, 0)
        g.meter_tokens("k", "p", "m", 3, 0)
        assert g.spent("group:g") == U64_MAX - 2
        g.meter_tokens("k", "p", "m", 10, 10)
        assert g.spent("group:g") == U64_MAX
        g.set_budget("group:g", U64_MAX)
        # The saturated sum reaches the limit exactly, whatever is added.
        assert g.check_budget("group:g", 1) and g.check_budget("group:g", U64_MAX)
    wait_for(lambda: redis.cmd("GET", "korvel:spent:group:g") == str(U64_MAX), what="the charges")


def test_password_and_database_are_used(tmp_path):
    server = RedisServer(tmp_path, password="s3cr3t-pw")
    server.start()
    try:
        url = f"redis://:s3cr3t-pw@127.0.0.1:{server.port}/3"
        g = kg.Gateway(ledger=url)
        g.add_virtual_key("k")
        g.meter_tokens("k", "p", "m", 4, 5)
        assert g.spent("vk:k") == 9
        assert server.cmd("KEYS", "korvel:*") == []  # nothing in database 0
        def with_db():
            return server.cmd("EVAL", "redis.call('SELECT', 3) return redis.call('GET', KEYS[1])", 1, "korvel:spent:vk:k")

        wait_for(lambda: with_db() == "9", what="the charge in database 3")
        assert "s3cr3t-pw" not in repr(g)
    finally:
        server.kill()


def test_wrong_password_is_an_outage_whose_warning_hides_it(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="korvel")
    server = RedisServer(tmp_path, password="right-one")
    server.start()
    try:
        g = kg.Gateway(ledger=f"redis://:wrong-one@127.0.0.1:{server.port}/0")
        g.add_virtual_key("k")
        g.meter_tokens("k", "p", "m", 4, 5)
        assert g.spent("vk:k") == 9  # answered locally
        warnings = ledger_warnings(caplog)
        assert len(warnings) == 1
        text = warnings[0].getMessage() + repr(warnings[0].__dict__)
        assert "wrong-one" not in text and "right-one" not in text
    finally:
        server.kill()


# ---------------------------------------------------------------------------
# Several processes against one budget

WORKERS = 4
CALLS = 150


def _worker(url, index, start, done, results, sink, total):
    g = kg.Gateway(sink, ledger=url)
    g.add_virtual_key(f"vk_{index}", subject=f"user{index}", group="fleet")
    start.wait()
    ok_checks = 0
    for i in range(CALLS):
        g.meter_tokens(f"vk_{index}", "openai", "gpt-4o", index + 1, i % 7)
        ok_checks += g.check_budget("group:fleet", 0)  # never above the limit, which is the exact total
    done.wait()  # every process has finished metering; its charges are on their way
    deadline = time.monotonic() + 60
    while g.spent("group:fleet") != total and time.monotonic() < deadline:
        time.sleep(0.01)
    results.put((index, ok_checks, g.spent("group:fleet"), g.check_budget("group:fleet", 0),
                 g.check_budget("group:fleet", 1)))


def expected_total():
    return sum(CALLS * (index + 1) + sum(i % 7 for i in range(CALLS)) for index in range(WORKERS))


def test_processes_share_one_budget_exactly(redis, tmp_path):
    total = expected_total()
    setter = kg.Gateway(ledger=redis.url)
    setter.set_budget("group:fleet", total)
    ctx = multiprocessing.get_context("spawn")
    start, done, results = ctx.Barrier(WORKERS + 1), ctx.Barrier(WORKERS), ctx.Queue()
    sinks = [str(tmp_path / f"worker{i}.jsonl") for i in range(WORKERS)]
    procs = [ctx.Process(target=_worker, args=(redis.url, i, start, done, results, sinks[i], total)) for i in range(WORKERS)]
    for p in procs:
        p.start()
    start.wait(timeout=120)
    got = sorted(results.get(timeout=120) for _ in procs)
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0
    assert [r[1] for r in got] == [CALLS] * WORKERS
    assert [r[2:] for r in got] == [(total, True, False)] * WORKERS
    assert setter.spent("group:fleet") == total == redis.get_int("korvel:spent:group:fleet")

    # The workers' sinks fold into one report that agrees with the ledger.
    out = subprocess.run([sys.executable, "-m", "korvel_gateway", "report", str(tmp_path / "worker*.jsonl"), "--json"],
                         capture_output=True, text=True, timeout=60, check=True)
    [row] = json.loads(out.stdout)
    assert (row["calls"], row["billable_tokens"]) == (WORKERS * CALLS, total)


# ---------------------------------------------------------------------------
# Outages


def test_outage_keeps_charges_locally_and_replays_them_once(redis, caplog):
    caplog.set_level(logging.INFO, logger="korvel")
    g = kg.Gateway(ledger=redis.url)
    peer = kg.Gateway(ledger=redis.url)
    g.add_virtual_key("k", group="g")
    peer.add_virtual_key("p", group="g")
    g.set_budget("group:g", 100)
    peer.meter_tokens("p", "x", "m", 30, 0)
    g.meter_tokens("k", "x", "m", 20, 0)
    wait_for(lambda: redis.get_int("korvel:spent:group:g") == 50, what="both charges")
    assert g.spent("group:g") == 50  # the last known spend includes the peer's charge

    redis.kill()
    for _ in range(5):
        event = g.meter_tokens("k", "x", "m", 4, 0)  # never fails the caller
        assert event["tokens_in"] == 4
    assert g.spent("group:g") == 70  # last known 50 + 20 queued
    assert g.check_budget("group:g", 30) and not g.check_budget("group:g", 31)
    g.set_budget("group:g", 75)  # applies locally at once, written on return
    assert not g.check_budget("group:g", 6)
    wait_for(lambda: ledger_warnings(caplog), what="the outage warning")  # from whichever thread met it first
    assert len(ledger_warnings(caplog)) == 1  # once per outage, however many calls

    redis.start()
    wait_for(lambda: redis.get_int("korvel:spent:group:g") == 70, what="the queued charges")
    assert redis.get_int("korvel:limit:group:g") == 75
    assert g.spent("group:g") == peer.spent("group:g") == 70
    time.sleep(0.3)  # nothing is replayed twice
    assert redis.get_int("korvel:spent:group:g") == 70
    assert any(r.name == "korvel.ledger" and r.levelno == logging.INFO for r in caplog.records)

    redis.kill()  # a second outage warns again
    g.meter_tokens("k", "x", "m", 1, 0)
    wait_for(lambda: len(ledger_warnings(caplog)) == 2, what="the second warning")
    redis.start()
    wait_for(lambda: redis.get_int("korvel:spent:group:g") == 71, what="the second replay")


def test_server_down_at_construction(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="korvel")
    server = RedisServer(tmp_path)  # not started yet
    g = kg.Gateway(str(tmp_path / "sink.jsonl"), ledger=server.url)
    assert len(ledger_warnings(caplog)) == 1
    g.add_virtual_key("k", group="g")
    g.set_budget("group:g", 10)
    for _ in range(3):
        g.meter_tokens("k", "x", "m", 3, 0)
    assert g.spent("group:g") == 9 and g.check_budget("group:g", 1) and not g.check_budget("group:g", 2)
    assert len(g.events()) == 3 and len((tmp_path / "sink.jsonl").read_text().splitlines()) == 3
    server.start()
    try:
        wait_for(lambda: server.get_int("korvel:spent:group:g") == 9, what="the queued charges")
        assert server.get_int("korvel:limit:group:g") == 10
        assert len(ledger_warnings(caplog)) == 1
    finally:
        server.kill()


def _outage_worker(url, index, start, back, results):
    g = kg.Gateway(ledger=url)
    g.add_virtual_key(f"vk_{index}", group="fleet")
    start.wait()
    for i in range(CALLS):
        g.meter_tokens(f"vk_{index}", "openai", "gpt-4o", index + 1, i % 7)
        time.sleep(0.004)
    back.wait()  # the server is up again: closing the gateway replays what is queued
    del g
    results.put(index)


def test_processes_lose_and_double_nothing_across_a_restart(redis):
    total = expected_total()
    ctx = multiprocessing.get_context("spawn")
    start, back, results = ctx.Barrier(WORKERS + 1), ctx.Event(), ctx.Queue()
    procs = [ctx.Process(target=_outage_worker, args=(redis.url, i, start, back, results)) for i in range(WORKERS)]
    for p in procs:
        p.start()
    start.wait(timeout=120)
    time.sleep(0.2)
    redis.kill()  # mid-run: some replies are lost on the way
    time.sleep(0.4)
    redis.start()
    back.set()
    assert sorted(results.get(timeout=120) for _ in procs) == list(range(WORKERS))
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0
    assert redis.get_int("korvel:spent:group:fleet") == total


def test_threads_meter_concurrently_through_one_connection(redis):
    g = kg.Gateway(ledger=redis.url)
    g.add_virtual_key("k", group="g")
    errors = []

    def run():
        try:
            for _ in range(200):
                g.meter_tokens("k", "x", "m", 1, 1)
                g.check_budget("group:g", 1)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert g.spent("group:g") == 1600
    wait_for(lambda: redis.get_int("korvel:spent:group:g") == 1600, what="every charge")


def test_forked_children_charge_under_their_own_identity(redis):
    """A gateway made before the workers fork (a preloading web server): each
    child gets its own id and connection, so no child's charges pass for
    another's replays."""
    import warnings

    g = kg.Gateway(ledger=redis.url)
    g.add_virtual_key("k", group="g")
    g.meter_tokens("k", "x", "m", 1, 0)
    pids = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads, on newer Pythons
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    for _ in range(50):
                        g.meter_tokens("k", "x", "m", 2, 0)
                    del g  # os._exit skips the exit's drain: closing applies the queue
                    code = 0
                finally:
                    os._exit(code)
            pids.append(pid)
    for _ in range(10):
        g.meter_tokens("k", "x", "m", 1, 0)
    assert [os.waitpid(pid, 0)[1] for pid in pids] == [0, 0, 0]
    wait_for(lambda: redis.get_int("korvel:spent:group:g") == 11 + 3 * 50 * 2, what="every charge")
    assert g.spent("group:g") == 11 + 3 * 50 * 2


def test_metered_typed_calls_charge_the_shared_ledger(redis):
    # A metered handle records on a runtime thread: its charge reaches Redis
    # too, and a gateway that outlives nothing else still closes cleanly.
    import asyncio

    from support.fake_provider import FakeProvider, Reply

    server = FakeProvider()
    try:
        gateway = kg.Gateway(ledger=redis.url)
        gateway.add_virtual_key("vk_alice", group="platform")
        llm = kg.ProviderRuntime().openai_compat("openai", server.url + "/v1/", "sk").metered(gateway, "vk_alice")
        server.enqueue(Reply({"id": "c", "model": "m", "choices": [{"index": 0, "message": {
            "role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 30, "completion_tokens": 12}}))
        async def call():
            return await llm.complete({"model": "m", "messages": [{"role": "user", "content": "hi"}]})

        asyncio.run(call())
        assert gateway.spent("group:platform") == 42
        wait_for(lambda: redis.get_int("korvel:spent:group:platform") == 42, what="the charge")
        del gateway  # the metered handle now holds the last reference
        del llm
    finally:
        server.close()


# ---------------------------------------------------------------------------
# Values the ledger did not write, closing, and a server that is slow or mute


def ledger_records(caplog, level):
    return [r for r in caplog.records if r.name == "korvel.ledger" and r.levelno == level]


def test_a_spend_that_is_no_count_starts_again_and_holds_up_no_other_charge(redis, caplog):
    caplog.set_level(logging.INFO, logger="korvel")
    g = kg.Gateway(ledger=redis.url)
    peer = kg.Gateway(ledger=redis.url)
    for key in ("a", "b"):
        g.add_virtual_key(key)
    redis.cmd("SET", "korvel:spent:vk:a", "x")
    g.meter_tokens("a", "p", "m", 5, 0)
    for _ in range(5):
        g.meter_tokens("b", "p", "m", 2, 1)
    wait_for(lambda: redis.get_int("korvel:spent:vk:b") == 15, what="the charges after the bad one")
    assert redis.get_int("korvel:spent:vk:a") == 5
    assert peer.spent("vk:b") == 15 and peer.spent("vk:a") == 5
    [error] = ledger_records(caplog, logging.ERROR)
    assert error.scope == "vk:a" and "not a decimal count" in error.getMessage()
    assert ledger_warnings(caplog) == []  # no outage


def test_a_stored_limit_that_is_no_count_refuses_checks_and_keeps_the_connection(redis, caplog):
    caplog.set_level(logging.INFO, logger="korvel")
    g = kg.Gateway(ledger=redis.url)
    g.add_virtual_key("k")
    redis.cmd("SET", "korvel:limit:vk:k", "lots")
    before = _connections_received(redis)
    assert [g.check_budget("vk:k", 0) for _ in range(3)] == [False] * 3  # fails closed
    assert _connections_received(redis) == before + 1  # only the count's own: the reply was well formed
    [error] = ledger_records(caplog, logging.ERROR)  # once, not per check
    assert error.scope == "vk:k"
    assert ledger_warnings(caplog) == []
    g.set_budget("vk:k", 10)
    assert g.check_budget("vk:k", 10) and not g.check_budget("vk:k", 11)


def _connections_received(redis) -> int:
    for line in redis.cmd("INFO", "stats").splitlines():
        if line.startswith("total_connections_received:"):
            return int(line.split(":")[1])
    raise AssertionError("no connection count")


@pytest.mark.parametrize("limit", [True, 1.5, "10", -1])
def test_set_budget_refuses_a_limit_that_is_no_count(limit):
    g = kg.Gateway()
    with pytest.raises((TypeError, OverflowError)):
        g.set_budget("vk:k", limit)


def test_a_short_outage_with_charges_queued_warns_once(redis, caplog):
    caplog.set_level(logging.INFO, logger="korvel")
    g = kg.Gateway(ledger=redis.url)
    g.add_virtual_key("k")
    g.meter_tokens("k", "p", "m", 1, 0)
    wait_for(lambda: redis.get_int("korvel:spent:vk:k") == 1)
    redis.kill()
    g.meter_tokens("k", "p", "m", 2, 0)
    redis.start()  # back within a few milliseconds
    wait_for(lambda: redis.get_int("korvel:spent:vk:k") == 3, what="the replay")
    wait_for(lambda: ledger_records(caplog, logging.INFO), what="the all-clear")
    assert len(ledger_warnings(caplog)) == 1


def test_charges_given_up_at_close_are_logged_per_scope(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="korvel")
    server = RedisServer(tmp_path)  # never started
    g = kg.Gateway(ledger=server.url)
    g.add_virtual_key("a")
    g.add_virtual_key("b", group="team")
    g.meter_tokens("a", "p", "m", 3, 4)
    g.meter_tokens("a", "p", "m", 1, 0)
    g.meter_tokens("b", "p", "m", 10, 0)
    del g  # waits its two seconds, then gives up
    given_up = [r for r in ledger_warnings(caplog) if "could not apply" in r.getMessage()]
    assert sorted((r.scope, r.charges, r.tokens) for r in given_up) == [("group:team", 1, 10), ("vk:a", 2, 8)]


EXIT_SCRIPT = """
import logging, sys
import korvel_gateway as kg
logging.basicConfig(stream=sys.stdout, level=logging.WARNING, format="%(name)s %(message)s %(scope)s")
GATEWAY = kg.Gateway(ledger=sys.argv[1])
GATEWAY.add_virtual_key("k")
for _ in range(int(sys.argv[2])):
    GATEWAY.meter_tokens("k", "p", "m", 1, 2)
"""


def test_exit_applies_the_queue_of_a_gateway_never_destroyed(redis, tmp_path):
    out = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, redis.url, "3000"], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert redis.get_int("korvel:spent:vk:k") == 9000
    assert "could not apply" not in out.stdout

    down = RedisServer(tmp_path / "down")  # nothing listens: the exit says what is lost
    (tmp_path / "down").mkdir()
    out = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, down.url, "4"], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert "korvel.ledger Redis ledger closed with charges it could not apply vk:k" in out.stdout


ROUNDS = 6


@pytest.mark.parametrize("fault", ["slow", "mute"])
def test_metering_never_waits_on_the_ledger(redis, fault):
    """Metered streams read to their end on the Python thread, and meter()
    calls, while the ledger's server answers slowly or not at all: a thread
    ticking every 10 ms never misses a beat."""
    import asyncio

    from support.fake_provider import FakeProvider, Stream, sse
    from support.fault_proxy import FaultProxy

    proxy = FaultProxy(redis.port)
    provider = FakeProvider()
    try:
        if fault == "slow":
            proxy.latency = 0.3
        else:
            proxy.swallow = True
        g = kg.Gateway(ledger=proxy.url())  # construction may wait; metering must not
        g.add_virtual_key("k")
        llm = kg.ProviderRuntime().openai_compat("openai", provider.url + "/v1/", "sk").metered(g, "k")
        gaps = []
        stop = threading.Event()

        def heartbeat():
            last = time.monotonic()
            while not stop.is_set():
                time.sleep(0.01)
                now = time.monotonic()
                gaps.append(now - last)
                last = now

        request = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]})
        start = {"id": "s", "model": "m", "choices": [{"index": 0, "delta": {"content": "abcd"}}]}
        usage = {"choices": [], "usage": {"prompt_tokens": 7, "completion_tokens": 5}}

        # More events than the stream's channel holds, all arrived before the
        # first is asked for, then the connection drops: the consumer decodes
        # the failure, and meters the stream, itself.
        deltas = [{"choices": [{"index": 0, "delta": {"content": f"{i},"}}]} for i in range(300)]
        pieces = sse(start, usage, *deltas, done=False)

        async def calls():
            for _ in range(ROUNDS):
                provider.enqueue(Stream(pieces + sse(), drop_after=len(pieces)))  # cut before [DONE]
                it = llm.stream_json(request)
                await asyncio.sleep(0.1)
                with pytest.raises(kg.KorvelProviderError):
                    [e async for e in it]
                g.meter_tokens("k", "p", "m", 1, 1)

        beat = threading.Thread(target=heartbeat)
        beat.start()
        try:
            asyncio.run(calls())
        finally:
            stop.set()
            beat.join()
        assert len(g.events()) == 2 * ROUNDS
        assert max(gaps) < 0.1, f"the heartbeat stalled for {max(gaps) * 1000:.0f} ms"
        proxy.heal()
        wait_for(lambda: redis.get_int("korvel:spent:vk:k") == ROUNDS * (12 + 2), what="every charge, once")
    finally:
        provider.close()
        proxy.close()


_KEPT = []


def _forked_worker(url):
    g = kg.Gateway(ledger=url)
    g.add_virtual_key("k")
    for _ in range(500):
        g.meter_tokens("k", "p", "m", 1, 1)
    _KEPT.append(g)  # never destroyed: the worker's end must apply its queue


def test_a_forked_multiprocessing_worker_applies_its_queue_as_it_ends(redis):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads, on newer Pythons
        p = multiprocessing.get_context("fork").Process(target=_forked_worker, args=(redis.url,))
        p.start()
    p.join(60)
    assert p.exitcode == 0
    assert redis.get_int("korvel:spent:vk:k") == 1000  # applied before the worker ended
