"""A fault-injecting OpenAI-compatible server for the soak run.

    python bench/_fault_server.py SEED
Prints its port. Each request draws one behaviour at random (seeded): a good
answer, 429, 500, 400, a stall before the headers (for streams: a slow head), a dropped
connection, and for streams also a stall mid-stream, a slow drip, or a drop mid-stream.
"""

import asyncio
import json
import random
import sys

from _http_wire import end_chunked, read_request, start_chunked, write_answer, write_chunk

GOOD = json.dumps({
    "id": "c", "model": "m",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 1},
}).encode()
CHUNK = b'data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"x"}}]}\n\n'
TAIL = (b'data: {"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n'
        b'data: {"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":5}}\n\ndata: [DONE]\n\n')

COMPLETE_MODES = ["good"] * 5 + ["429", "500", "400", "stall_head", "drop"]
# A stream's open deadline is a fixed 30 s, so streams get a slow head well
# inside it rather than a stall; stalls inside the body meet the idle timeout.
STREAM_MODES = ["good"] * 4 + ["429", "500", "slow_head", "drop", "stall_mid", "drip", "drop_mid"]


async def main(seed: int) -> None:
    rng = random.Random(seed)

    async def serve(reader, writer):
        try:
            while True:
                _, body = await read_request(reader)
                streaming = b'"stream":true' in body
                mode = rng.choice(STREAM_MODES if streaming else COMPLETE_MODES)
                if mode == "drop":
                    return
                if mode == "stall_head":
                    await asyncio.sleep(60)
                    return
                if mode == "slow_head":
                    await asyncio.sleep(1.5)
                if mode in ("429", "500", "400"):
                    write_answer(writer, int(mode), b'{"error":"injected"}')
                elif not streaming:
                    write_answer(writer, 200, GOOD)
                else:
                    start_chunked(writer)
                    for i in range(5):
                        if mode == "stall_mid" and i == 2:
                            await writer.drain()
                            await asyncio.sleep(60)
                            return
                        if mode == "drop_mid" and i == 2:
                            await writer.drain()
                            return
                        write_chunk(writer, CHUNK)
                        if mode == "drip":
                            await writer.drain()
                            await asyncio.sleep(0.1)
                    write_chunk(writer, TAIL)
                    end_chunked(writer)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 7))
