#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora into corpus/<target>/seed-*.

Each seed is a small input in the layout its target reads (see the harness headers). The
inputs a fuzzer found faults with are kept beside them as corpus/<target>/found-* and are not
made here. Run it again after changing a layout; it rewrites the seeds only.
"""
import pathlib
import re
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
BROKEN = HERE.parent / "fixtures" / "drive" / "broken"

ESC = b"\x1b"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / ("seed-" + name)).write_bytes(data)


# ---------------------------------------------------------------------------------------------
# Terminal: byte 0 picks the dialect (0 IBM, 1 ADM31, 2 PC1715), the rest is the stream.

def terminal_seeds():
    ibm, adm31, pc1715 = b"\x00", b"\x01", b"\x02"
    write("terminal", "ibm-text", ibm + b"Hello, world\r\n\tTab\x08\x7fEnd\x07\x0c")
    write("terminal", "ibm-wrap-scroll", ibm + b"x" * 80 * 26 + b"\n" * 30)
    write("terminal", "ibm-vt52", ibm + ESC + b"H" + ESC + b"Y" + b"\x25\x30" + b"AB" + ESC + b"A" + ESC + b"B"
          + ESC + b"C" + ESC + b"D" + ESC + b"K" + ESC + b"J" + ESC + b"F" + ESC + b"G" + ESC + b"c"
          + ESC + b"Y\x7f\x7f!" + ESC + b"Y\x01" + ESC + b"<")
    write("terminal", "ibm-csi", ibm + ESC + b"[2J" + ESC + b"[10;20H*" + ESC + b"[5A" + ESC + b"[3B"
          + ESC + b"[7C" + ESC + b"[2D" + ESC + b"[1K" + ESC + b"[2K" + ESC + b"[0J" + ESC + b"[1J"
          + ESC + b"[H" + ESC + b"[f" + ESC + b"[K" + ESC + b"[J" + ESC + b"[m" + ESC + b"[99;99f@")
    write("terminal", "ibm-lines", ibm + b"line\r\n" * 10 + ESC + b"[5;1H" + ESC + b"[3L" + ESC + b"[2M"
          + ESC + b"[24;1H" + ESC + b"[1M" + ESC + b"[99L" + ESC + b"[4294967295M")
    write("terminal", "ibm-colours", ibm + ESC + b"[38;5;196mred" + ESC + b"[48;5;21mblue" + ESC + b"[31m"
          + ESC + b"[42m" + ESC + b"[1m" + ESC + b"[4m" + ESC + b"[5m" + ESC + b"[7m" + ESC + b"[8m"
          + ESC + b"[0mplain" + ESC + b"[38;2;1m" + ESC + b"[48;5;999m")
    write("terminal", "ibm-rejected", ibm + b"abc" + ESC + b"[1;2m" + ESC + b"[3;4;5;6m" + ESC + b"[?25h"
          + ESC + b"[12x" + ESC + b"[1;\n" + ESC + b"[" + ESC + b"[1;2" + b"\x1b[" * 3 + b"Z")
    write("terminal", "ibm-long-count", ibm + ESC + b"[" + b"9" * 30 + b"A" + ESC + b"[" + b"9" * 12 + b";"
          + b"8" * 12 + b"H" + ESC + b"[2147483648D" + ESC + b"[2147483647C")
    write("terminal", "ibm-switch", ibm + ESC + b"=E1" + ESC + b"=3" + b"x" + ESC + b"ME2" + ESC + b"\x85\x90"
          + ESC + b"ME0" + ESC + b"[1;1H")
    write("terminal", "adm31", adm31 + b"Hello\r\n" + ESC + b"=" + b"\x25\x30" + b"*" + ESC + b"*" + ESC + b":"
          + ESC + b"E" + ESC + b"Gx" + ESC + b"Q" + ESC + b"W" + ESC + b"R" + ESC + b"T" + ESC + b"t"
          + ESC + b"Y" + ESC + b"y" + ESC + b"(" + ESC + b")" + ESC + ESC + b"q" + ESC + b"=\x7f\x7f"
          + ESC + b"=\x01" + ESC + b"=\x20\x01" + ESC + b"\x05")
    write("terminal", "adm31-switch", adm31 + ESC + b"ME0" + ESC + b"[2J" + ESC + b"=E1" + ESC + b"ME2")
    write("terminal", "pc1715", pc1715 + b"Hello\r\n" + ESC + b"\x85\x90" + b"#" + ESC + b"\x89\xff" + ESC + b"\x80\x7f"
          + ESC + b"\x8a" + ESC + b"x" + ESC + b"ME1" + ESC + b"=\x30\x30")
    write("terminal", "controls", b"\x00" + bytes(range(0, 32)) + b"\x7f" + bytes(range(0x80, 0x100)))


# ---------------------------------------------------------------------------------------------
# Export: byte 0 (low six bits) the number of directory entries, their 32 bytes each, then the
# data: chunk i of 512 bytes lies at the start of block 4 + i.

CHUNK = 512


def entry(user, name, typ, ex, s2, rc, blocks):
    assert len(name) == 8 and len(typ) == 3 and len(blocks) <= 8
    words = b"".join(struct.pack("<H", b) for b in blocks) + b"\x00\x00" * (8 - len(blocks))
    return bytes([user]) + name + typ + bytes([ex, 0, s2, rc]) + words


FREE = b"\xe5" * 32


def export_input(entries, chunks=()):
    data = bytes([len(entries)]) + b"".join(entries)
    for chunk in chunks:
        data += chunk.ljust(CHUNK, b"\x1a")[:CHUNK]
    return data


def hello_content():
    return bytes(ord("A") + i % 26 for i in range(256))


def export_seeds():
    write("export", "empty", export_input([]))
    # HELLO.TXT as the host holds it: nothing to write.
    write("export", "unchanged", export_input([entry(0, b"HELLO   ", b"TXT", 0, 0, 2, [4])], [hello_content()]))
    # A changed file, a new file, a name in lower case for a host file in lower case, a file of
    # another user, an erased file, a name with attribute bits, a name that is a host folder.
    write("export", "changed-new", export_input([
        entry(0, b"HELLO   ", b"TXT", 0, 0, 1, [4]),
        entry(0, b"NEW     ", b"DAT", 0, 0, 3, [5]),
        entry(0, b"LOWER   ", b"TXT", 0, 0, 1, [6]),
        entry(1, b"OTHER   ", b"TXT", 0, 0, 1, [7]),
        FREE,
        entry(0xE5, b"GONE    ", b"TXT", 0, 0, 1, [8]),
        entry(0, b"A" + bytes([ord("T") | 0x80]) + b"TR    ", bytes([ord("C") | 0x80]) + b"OM", 0, 0, 1, [9]),
        entry(0, b"SUB     ", b"   ", 0, 0, 1, [10]),
    ], [b"changed hello", b"new data", b"LOWER", b"other", b"", b"gone", b"attributes", b"sub"]))
    # A file of two entries: 256 records in eight blocks, then 5 in a ninth.
    write("export", "two-entries", export_input([
        entry(0, b"BIG     ", b"BIN", 1, 0, 128, list(range(4, 12))),
        entry(0, b"BIG     ", b"BIN", 2, 0, 5, [12]),
    ], [bytes([i]) * 16 for i in range(9)]))
    # A file whose record count reaches into the next module byte.
    write("export", "module", export_input([
        entry(0, b"MOD     ", b"   ", 31, 1, 3, [4, 5]),
    ], [b"module"]))
    write("export", "keep", export_input([entry(0, b"KEEP    ", b"COM", 0, 0, 1, [4])], [b"\x42" * 100]))
    # The drive's broken directory fixtures, each as it is written there.
    for path in sorted(BROKEN.glob("*.dir")):
        entries = []
        for line in path.read_text().splitlines():
            if line.startswith("free"):
                entries.append(FREE)
                continue
            m = re.match(r'entry (\d+) "(.*)" "(.*)" (\d+) (\d+) (\d+) (\S+)', line)
            if not m:
                continue
            unquote = lambda text: re.sub(r"\\x([0-9A-Fa-f]{2})", lambda h: chr(int(h.group(1), 16)), text)
            name = unquote(m.group(2)).encode("latin-1")
            typ = unquote(m.group(3)).encode("latin-1")
            blocks = [] if m.group(7) == "-" else [int(b) for b in m.group(7).split(",")]
            entries.append(entry(int(m.group(1)), name, typ, int(m.group(4)), int(m.group(5)), int(m.group(6)),
                                 blocks))
        write("export", "broken-" + path.stem, export_input(entries, [bytes([i + 1]) * 64 for i in range(12)]))


# ---------------------------------------------------------------------------------------------
# Link: command codes with their payloads; a console input takes a key byte (0: an extended key,
# whose code follows); a sector write takes 128 bytes.

WHO, OS, CONOUT, CONST, CONIN, STD, RD, WR = range(1, 9)


def conout(text):
    return b"".join(bytes([CONOUT, c]) for c in text)


def link_seeds():
    write("link", "empty", b"")
    write("link", "fixed", bytes([WHO, OS, WHO]))
    write("link", "conout", conout(b"Hello\r\n") + conout(ESC + b"[2J") + conout(ESC + b"[1;2m"))
    write("link", "const-run", bytes([CONST] * 14 + [WHO, CONST]))
    write("link", "conin", bytes([CONIN, ord("a"), CONIN, 8, CONIN, 0, 72, CONIN, 0, 68, CONIN, 0, 61,
                                   CONIN, 0, 0, CONIN, 0xFF]))
    write("link", "hot-keys", bytes([CONIN, 0, 59, CONIN, 0, 60, WHO]))
    write("link", "sectors", bytes([STD, 0, 0, 0, 0, RD, STD, 5, 1, 0, 0, WR]) + bytes(range(128))
          + bytes([RD, STD, 127, 0xFF, 0xFF, 9, RD, WR]) + b"\xe5" * 128)
    write("link", "export-written", bytes([STD, 0, 0, 0, 0, WR]) + entry(0, b"FILE    ", b"TXT", 0, 0, 1, [4])
          + b"\xe5" * 96 + bytes([STD, 0, 128, 0, 0, WR]) + b"x" * 128 + bytes([CONIN, 0, 60]))
    write("link", "unknown-codes", bytes([0, 9, 0x10, 0xFF, 0x31, WHO, 0x80, OS]))


# ---------------------------------------------------------------------------------------------
# Settings: byte 0 which files exist (bit 0 C:\Vantrel.ini, bit 1 C:\Osmeda.ini), byte 1 the
# length of the first file's content, then the two contents.

def settings(files, terminal, device):
    assert len(terminal) < 256
    return bytes([files, len(terminal)]) + terminal + device


def settings_seeds():
    write("settings", "none", settings(0, b"", b""))
    write("settings", "both", settings(3, b"[Switches]\r\nEmuMode=1\r\n", b"[Osmeda]\r\nDEVICE_VECTOR=10101010\r\n"))
    write("settings", "pc1715", settings(1, b"[Switches]\r\nEmuMode=2\r\n", b""))
    write("settings", "values", settings(3, b"[switches]\nemumode = 7\n[Other]\nX=1\n",
                                         b"; comment\n[osmeda]\ndevice_vector = 1 a 0 x\nOther=keep\n[More]\nA=B\n"))
    write("settings", "short", settings(3, b"[Switches]\r\nEmuMode=-1\r\n", b"[Osmeda]\r\nDEVICE_VECTOR=1010101\r\n"))
    write("settings", "long", settings(3, b"[Switches]\r\nEmuMode=abc\r\n", b"[Osmeda]\r\nDEVICE_VECTOR=101010101\r\n"))
    write("settings", "empty-value", settings(3, b"[Switches]\r\nEmuMode=\r\n", b"[Osmeda]\r\nDEVICE_VECTOR=\r\n"))
    write("settings", "no-section", settings(3, b"EmuMode=1\r\n", b"DEVICE_VECTOR=00000000\r\n[Osmeda]\r\n"))
    write("settings", "twice", settings(3, b"[Switches]\r\nEmuMode=1\r\nEmuMode=2\r\n",
                                        b"[Osmeda]\r\nDEVICE_VECTOR=11110000\r\n[Osmeda]\r\nDEVICE_VECTOR=0\r\n"))
    write("settings", "big-number", settings(1, b"[Switches]\r\nEmuMode=4294967297\r\n", b""))
    write("settings", "binary", settings(3, bytes(range(256))[:255], bytes(range(255, -1, -1))))


if __name__ == "__main__":
    terminal_seeds()
    export_seeds()
    link_seeds()
    settings_seeds()
