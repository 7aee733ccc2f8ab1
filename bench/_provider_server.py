"""A canned OpenAI-compatible server for the provider benchmarks.

Run as a separate process (so its CPU time is not the client's):
    python bench/_provider_server.py EVENTS
It prints its port, then answers every POST: a small completion body, or,
when the request asks for a stream, EVENTS text-delta chunks and a usage
chunk as server-sent events. Streams may be held open with the
`x-bench-hold` request header (seconds to wait before the final chunk).
"""

import asyncio
import json
import sys

from _http_wire import end_chunked, read_request, start_chunked, write_answer, write_chunk

COMPLETION = json.dumps({
    "id": "chatcmpl-bench", "object": "chat.completion", "created": 1, "model": "gpt-4o-mini",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello there!"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15},
}).encode()


def stream_body(events: int) -> list[bytes]:
    base = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1, "model": "gpt-4o-mini"}
    chunks = [base | {"choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}, "finish_reason": None}]}]
    chunks += [base | {"choices": [{"index": 0, "delta": {"content": f"tok{i} "}, "finish_reason": None}]}
               for i in range(events)]
    chunks.append(base | {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    chunks.append(base | {"choices": [], "usage": {"prompt_tokens": 12, "completion_tokens": events,
                                                   "total_tokens": 12 + events}})
    lines = [f"data: {json.dumps(c)}\n\n".encode() for c in chunks] + [b"data: [DONE]\n\n"]
    # A few events per chunk, as a real server's socket writes would carry them.
    return [b"".join(lines[i:i + 8]) for i in range(0, len(lines), 8)]


async def main(events: int) -> None:
    pieces = stream_body(events)

    async def serve(reader, writer):
        try:
            while True:
                headers, body = await read_request(reader)
                if b'"stream":true' in body.replace(b" ", b""):
                    hold = float(headers.get("x-bench-hold", "0"))
                    start_chunked(writer)
                    for i, piece in enumerate(pieces):
                        if hold and i == len(pieces) - 1:
                            await writer.drain()
                            await asyncio.sleep(hold)
                        write_chunk(writer, piece)
                    end_chunked(writer)
                else:
                    write_answer(writer, 200, COMPLETION)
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
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000))
