"""GIF files written byte by byte, so that tests can hold every part a GIF may have: colour tables
of any size, extensions, frames anywhere on the screen, and LZW data coded with any code size and
clear-code policy."""

import struct

TRAILER = b";"


def _table(colours):
    """The bytes of a colour table and the size field of its flags; `colours` is a list of (r, g, b)
    whose length is a power of two from 2 to 256."""
    count = len(colours)
    assert count in (2, 4, 8, 16, 32, 64, 128, 256), count
    return b"".join(bytes(colour) for colour in colours), count.bit_length() - 2


def screen(width, height, colours=None, background=0):
    """The header and logical screen descriptor, with `colours` as the global colour table."""
    table, table_size = _table(colours) if colours else (b"", 0)
    flags = 0x80 | table_size if colours else 0
    return b"GIF89a" + struct.pack("<HHBBB", width, height, flags, background, 0) + table


def extension(label, *blocks):
    """An extension of the given label holding `blocks` as its data sub-blocks."""
    return b"!" + bytes([label]) + b"".join(bytes([len(b)]) + b for b in blocks) + b"\0"


def control(transparent=None, delay=0):
    """A graphic control extension, giving `transparent` as the transparent index when not None."""
    flags = 1 if transparent is not None else 0
    return extension(0xF9, struct.pack("<BHB", flags, delay, transparent or 0))


def lzw_codes(indices, code_size, clear_at=None):
    """The LZW codes of `indices` as (code, bit width) pairs, as GIF codes them: a clear code first,
    the code width growing with the table, no new entry once the table holds 4096 (where
    `clear_at` is None), or a clear code as soon as the next entry would be `clear_at`."""
    clear = 1 << code_size
    end = clear + 1

    def fresh():
        return {(i,): i for i in range(clear)}, end + 1, code_size + 1

    table, next_code, width = fresh()
    codes = [(clear, width)]
    run = ()
    for index in indices:
        longer = run + (index,)
        if longer in table:
            run = longer
            continue
        codes.append((table[run], width))
        if next_code < 4096:
            table[longer] = next_code
            if next_code == 1 << width and width < 12:
                width += 1
            next_code += 1
        if clear_at is not None and next_code >= clear_at:
            codes.append((clear, width))
            table, next_code, width = fresh()
        run = (index,)
    if run:
        codes.append((table[run], width))
    codes.append((end, width))
    return codes


def packed(codes):
    """Codes of (code, bit width) packed least significant bit first."""
    value = bits = 0
    out = bytearray()
    for code, width in codes:
        value |= code << bits
        bits += width
        while bits >= 8:
            out.append(value & 0xFF)
            value >>= 8
            bits -= 8
    if bits:
        out.append(value)
    return bytes(out)


def sub_blocks(data, size=255):
    """`data` cut into data sub-blocks of at most `size` bytes, with the terminator."""
    return b"".join(bytes([len(data[i:i + size])]) + data[i:i + size] for i in range(0, len(data), size)) + b"\0"


def frame(pixels, left=0, top=0, colours=None, interlace=False, code_size=None, clear_at=None, block=255,
          size=None):
    """An image descriptor (with `colours` as its local colour table) and the LZW data of `pixels`,
    rows of palette indices. The code size is the smallest the indices allow (at least 2) unless
    given; the descriptor declares the size of `pixels` unless `size` (width, height) is given."""
    height = len(pixels)
    width = len(pixels[0]) if height else 0
    if code_size is None:
        code_size = max(2, max((max(row, default=0) for row in pixels), default=0).bit_length())
    order = range(height)
    if interlace:
        order = [y for first, step in ((0, 8), (4, 8), (2, 4), (1, 2)) for y in range(first, height, step)]
    indices = [index for y in order for index in pixels[y]]
    table, table_size = _table(colours) if colours else (b"", 0)
    flags = (0x80 | table_size if colours else 0) | (0x40 if interlace else 0)
    descriptor = b"," + struct.pack("<HHHHB", left, top, *(size or (width, height)), flags) + table
    return descriptor + bytes([code_size]) + sub_blocks(packed(lzw_codes(indices, code_size, clear_at)), block)
