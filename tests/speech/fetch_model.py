#!/usr/bin/env python3
"""Fetches a Whisper checkpoint from the model hub once, into a cache outside the checkout, and
prints the folder the program can be given with --model.

The revision the hub names for `main` decides the folder (<cache>/<owner>/<name>/<commit>), so a
new upload is fetched anew and an old one is never half overwritten. Files are checked against the
sizes the hub states and, for its large files, their SHA-256; a partial file is kept aside and
resumed. Standard library only.

Exit codes: 0 done, 3 the hub cannot be reached (the caller skips), 1 anything else.
"""

import argparse
import hashlib
import json
import os
import shutil
import sys
import urllib.error
import urllib.request
from pathlib import Path

FILES = ["config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json",
         "model.safetensors"]


def answer(url, start=0):
    request = urllib.request.Request(url, headers={"Range": f"bytes={start}-"} if start else {})
    return urllib.request.urlopen(request, timeout=60)


def stated(url):
    with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=60) as reply:
        tag = (reply.headers.get("X-Linked-Etag") or reply.headers.get("ETag") or "").strip('W/"')
        size = int(reply.headers["Content-Length"])
    if reply.headers.get("X-Linked-Size"):
        size = int(reply.headers["X-Linked-Size"])
    is_digest = len(tag) == 64 and all(c in "0123456789abcdef" for c in tag)
    return size, tag if is_digest else None


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def fetch(url, target, size, digest):
    if target.exists() and target.stat().st_size == size:
        return
    part = target.with_name(target.name + ".part")
    have = part.stat().st_size if part.exists() else 0
    if have > size:
        part.unlink()
        have = 0
    with answer(url, have) as reply:
        if have and reply.status != 206:  # the range was not honoured: start over
            have = 0
        with open(part, "ab" if have else "wb") as out:
            shutil.copyfileobj(reply, out, 1 << 20)
    if part.stat().st_size != size:
        raise SystemExit(f"{url}: {part.stat().st_size} bytes arrived, the hub states {size}")
    if digest and sha256(part) != digest:
        part.unlink()
        raise SystemExit(f"{url}: SHA-256 differs from the hub's")
    os.replace(part, target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("repo", help="owner/name on the hub")
    parser.add_argument("--cache", type=Path)
    parser.add_argument("--probe", action="store_true",
                        help="only ask whether the hub serves the repository")
    parser.add_argument("--hub", default=os.environ.get("ZT_HUB_URL", "https://huggingface.co"))
    args = parser.parse_args()
    try:
        with answer(f"{args.hub}/api/models/{args.repo}/revision/main?blobs=true") as reply:
            info = json.load(reply)
    except urllib.error.HTTPError as error:
        raise SystemExit(f"{args.repo}: the hub answered {error.code}")
    except (urllib.error.URLError, OSError) as error:
        print(f"the hub {args.hub} cannot be reached: {error}", file=sys.stderr)
        sys.exit(3)
    if args.probe:
        return
    if args.cache is None:
        parser.error("--cache is needed to fetch")
    commit = info["sha"]
    siblings = {s["rfilename"]: s for s in info.get("siblings", [])}
    folder = args.cache / args.repo / commit
    hub = folder / "hub"
    hub.mkdir(parents=True, exist_ok=True)
    for name in FILES:
        if name not in siblings:
            raise SystemExit(f"{args.repo} has no {name}")
        entry = siblings[name]
        lfs = entry.get("lfs") or {}
        size = lfs.get("size", entry.get("size"))
        url = f"{args.hub}/{args.repo}/resolve/{commit}/{name}"
        digest = lfs.get("sha256")
        if size is None:
            # A hub that leaves the sizes out of its listing still states them for each file, and
            # a large file's SHA-256 as its entity tag.
            size, digest = stated(url)
        fetch(url, hub / name, int(size), digest)
    print(hub)


if __name__ == "__main__":
    main()
