"""A fault-injecting OpenAI-compatible server for the soak run.

    python bench/_fault_server.py SEED
Prints its port. Each request draws one behaviour at random (seeded): a good
answer, 429, 500, 400, a stall before the headers, a dropped connection, and
for streams also a stall mid-stream, a slow drip, or a drop mid-stream.
"""

import asyncio
import json
import random
import sys

GOOD = json.dumps({
    "id": "c", "model": "m",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 1},
}).encode()
CHUNK = b'data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"x"}}]}\n\n'
TAIL = (b'data: {"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n'
        b'data: {"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":5}}\n\ndata: [DONE]\n\n')

COMPLETE_MODES = ["good"] * 5 + ["429", "500", "400", "stall_head", "drop"]
STREAM_MODES = ["good"] * 4 + ["429", "500", "stall_head", "drop", "stall_mid", "drip", "drop_mid"]


async def main(seed: int) -> None:
    rng = random.Random(seed)

    def status(writer, code, body=b"{}"):
        writer.write(b"HTTP/1.1 %d X\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s"
                     % (code, len(body), body))

    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                headers = {k.strip().lower(): v.strip() for k, _, v in
                           (line.partition(":") for line in head.decode("latin-1").split("\r\n")[1:] if line)}
                body = await reader.readexactly(int(headers.get("content-length", "0")))
                streaming = b'"stream":true' in body
                mode = rng.choice(STREAM_MODES if streaming else COMPLETE_MODES)
                if mode == "drop":
                    return
                if mode == "stall_head":
                    await asyncio.sleep(60)
                    return
                if mode in ("429", "500", "400"):
                    status(writer, int(mode), b'{"error":"injected"}')
                elif not streaming:
                    status(writer, 200, GOOD)
                else:
                    writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                 b"transfer-encoding: chunked\r\n\r\n")
                    for i in range(5):
                        if mode == "stall_mid" and i == 2:
                            await writer.drain()
                            await asyncio.sleep(60)
                            return
                        if mode == "drop_mid" and i == 2:
                            await writer.drain()
                            return
                        writer.write(b"%x\r\n%s\r\n" % (len(CHUNK), CHUNK))
                        if mode == "drip":
                            await writer.drain()
                            await asyncio.sleep(0.1)
                    writer.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(TAIL), TAIL))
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
