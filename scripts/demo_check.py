#!/usr/bin/env python3
"""Checks a `quorvan-cli recover --all` of one fixture image against the fixture manifest.

    demo_check.py MANIFEST IMAGE_NAME OUT_FOLDER

Every file of the manifest is looked for under OUT_FOLDER/" Root" at its shown path (a lost first
character is the replacement character '$'; a name another file took first gets ".Id_N"). A file came
back intact when its bytes have the manifest's SHA-256. Prints the counts of live and deleted files that
came back intact and exits 1 when a live file, or a deleted file the manifest calls intact, did not.
"""
import calendar
import glob
import hashlib
import json
import os
import sys
import time


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    manifest_path, name, out = sys.argv[1:4]
    with open(manifest_path, encoding="utf-8") as f:
        image = next(i for i in json.load(f)["images"] if i["name"] == name)

    counts = {"live": [0, 0], "deleted": [0, 0]}  # intact, total
    promised = 0
    times_kept = 0
    missing = []
    for entry in image["files"]:
        if entry["folder"]:
            continue
        kind = "deleted" if entry["deleted"] else "live"
        counts[kind][1] += 1
        expected = entry["intact"]
        if kind == "deleted" and expected:
            promised += 1
        path = os.path.join(out, " Root" + entry["shown_path"].replace("\x00", "$"))
        candidates = [path] + sorted(glob.glob(glob.escape(path) + ".Id_*"))
        hit = next((p for p in candidates if os.path.isfile(p) and sha256(p) == entry["sha256"]), None)
        if hit is not None:
            counts[kind][0] += 1
            modified = calendar.timegm(time.strptime(entry["modified"], "%Y-%m-%dT%H:%M:%SZ"))
            if int(os.stat(hit).st_mtime) == modified:
                times_kept += 1
        elif expected:
            missing.append(entry["shown_path"].replace("\x00", "$"))

    live_ok, live_total = counts["live"]
    deleted_ok, deleted_total = counts["deleted"]
    print(f"Live files intact:    {live_ok} of {live_total}")
    print(f"Deleted files intact: {deleted_ok} of {deleted_total}"
          f" (the manifest expects {promised}; the others' clusters were reused or overwritten)")
    print(f"Modification times kept: {times_kept} of {live_ok + deleted_ok}")
    if missing:
        print("Not recovered intact although the manifest says they can be:", file=sys.stderr)
        for p in missing:
            print("  " + p, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
