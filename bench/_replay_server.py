"""A replaying provider server for the family benchmarks.

    python bench/_replay_server.py STREAM_FILE COMPLETE_FILE RULE
Prints its port, then answers every POST: the bytes of STREAM_FILE as a
chunked stream (a few kilobytes a chunk, as a real server's socket writes
would carry them) when the request asks for a stream, else the bytes of
COMPLETE_FILE as one JSON body. RULE says what asks for a stream:
"body" (a `"stream": true` member), "path" (a path containing "stream",
as Gemini's streamGenerateContent) or "not-false" (anything but
`"stream": false`, as Ollama).
"""

import asyncio
import sys

from _http_wire import end_chunked, read_request, start_chunked, write_answer, write_chunk

PIECE = 4096


def wants_stream(rule: str, target: bytes, body: bytes) -> bool:
    compact = body.replace(b" ", b"")
    if rule == "path":
        return b"stream" in target.lower()
    if rule == "not-false":
        return b'"stream":false' not in compact
    return b'"stream":true' in compact


async def main(stream_file: str, complete_file: str, rule: str) -> None:
    stream = open(stream_file, "rb").read()
    complete = open(complete_file, "rb").read()
    pieces = [stream[i:i + PIECE] for i in range(0, len(stream), PIECE)]
    content_type = b"application/x-ndjson" if rule == "not-false" else b"text/event-stream"

    async def serve(reader, writer):
        try:
            while True:
                headers, body = await read_request(reader)
                if wants_stream(rule, headers.get(":target", "").encode(), body):
                    start_chunked(writer, content_type)
                    for piece in pieces:
                        write_chunk(writer, piece)
                    end_chunked(writer)
                else:
                    write_answer(writer, 200, complete)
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
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "body"))
