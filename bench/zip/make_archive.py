# Writes a mixed archive of about 50 MB: word text and JSON (deflated), random binaries (stored and
# deflated), and many small files. Deterministic for a given seed.
import json, os, random, sys, zipfile

out = sys.argv[1]
rng = random.Random(7)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(5000)]

def text(n):
    parts, size = [], 0
    while size < n:
        line = " ".join(rng.choices(words, k=12)) + "\n"
        parts.append(line)
        size += len(line)
    return "".join(parts).encode()[:n]

def records(n):
    items, size = [], 0
    while size < n:
        item = {"id": rng.randint(0, 1 << 30), "name": rng.choice(words), "tags": rng.choices(words, k=4),
                "value": rng.random()}
        items.append(item)
        size += 90
    return json.dumps(items, indent=1).encode()[:n]

with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(40):
        z.writestr("text/log%02d.txt" % i, text(1 << 20))
    for i in range(20):
        z.writestr("json/data%02d.json" % i, records(1 << 20))
    for i in range(6):
        z.writestr("bin/stored%02d.bin" % i, rng.randbytes(2 << 20), zipfile.ZIP_STORED)
    for i in range(4):
        z.writestr("bin/deflated%02d.bin" % i, rng.randbytes(2 << 20))
    for i in range(2000):
        z.writestr("small/f%04d.txt" % i, text(rng.randint(0, 4096)))
    z.writestr("empty/", b"")
print(os.path.getsize(out))
