"""The little HTTP/1.1 the benchmark servers speak: read one request, write
an answer whole or in chunks. Just enough for clients that send
content-length bodies on keep-alive connections."""

import asyncio


async def read_request(reader: asyncio.StreamReader) -> tuple[dict[str, str], bytes]:
    """The next request's headers (lower-case names, and its target under
    ":target") and body; raises IncompleteReadError when the client hangs up."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:] if line)}
    parts = lines[0].split(" ")
    headers[":target"] = parts[1] if len(parts) > 1 else ""
    body = await reader.readexactly(int(headers.get("content-length", "0")))
    return headers, body


def write_answer(writer: asyncio.StreamWriter, status: int, body: bytes,
                 content_type: bytes = b"application/json") -> None:
    writer.write(b"HTTP/1.1 %d X\r\ncontent-type: %s\r\ncontent-length: %d\r\n\r\n%s"
                 % (status, content_type, len(body), body))


def start_chunked(writer: asyncio.StreamWriter, content_type: bytes = b"text/event-stream") -> None:
    writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: %s\r\ntransfer-encoding: chunked\r\n\r\n" % content_type)


def write_chunk(writer: asyncio.StreamWriter, piece: bytes) -> None:
    writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))


def end_chunked(writer: asyncio.StreamWriter) -> None:
    writer.write(b"0\r\n\r\n")
