#!/usr/bin/env python3
"""The task plan and the final checks of bench/soak.sh.

    soak_tasks.py plan --out DIR --tasks N --seed S --http P --https P --ftp-clean P
                       --ftp-drop P --ftp-norest P --ftp-lie P --refused P
    soak_tasks.py check --plan DIR/plan.json --profile NAME LIST_JSON STDERR [...]

`plan` writes the source files under DIR/www (random bytes, mixed sizes), DIR/plan.json
(every task: address, fault, what may come of it, size, sha256, profile) and one address list
per profile (DIR/direct.txt, DIR/socks.txt; a third of the tasks go through the SOCKS5
proxy). `check` compares what kestrix-cli --list --json says of each profile with the plan:
every planned task is in its profile's database exactly once and nothing else is; a
completed file is byte for byte its source (sha256); a failed task has a failure line on
standard error that says why; a task that must fail did not complete. It prints the figures
and exits 1 when a check failed.
"""

import argparse
import collections
import hashlib
import json
import os
import random
import re
import sys

KIB = 1024
MIB = 1024 * KIB

# name: (weight, protocols, outcome). outcome: "complete" must complete, "fail" must fail,
# "either" may do both (a completed file must still be exact).
FAULTS = {
    "clean":      (14, "hf", "complete"),
    "drop":       (14, "hf", "either"),
    "reset":      (6,  "h",  "either"),
    "stall":      (10, "h",  "either"),
    "slowhead":   (4,  "h",  "either"),
    "refuse503":  (8,  "h",  "either"),
    "norange":    (6,  "h",  "either"),
    "lielength":  (6,  "h",  "either"),
    "badrange":   (6,  "h",  "either"),
    "norest":     (6,  "f",  "either"),
    "liesize":    (6,  "f",  "either"),
    "missing":    (4,  "hf", "fail"),
    "down":       (4,  "hf", "fail"),
}


def pick_size(rng):
    r = rng.random()
    if r < 0.02:
        return 0
    if r < 0.32:
        return rng.randint(1, 64 * KIB)
    if r < 0.72:
        return rng.randint(64 * KIB, MIB)
    if r < 0.97:
        return rng.randint(MIB, 4 * MIB)
    return rng.randint(4 * MIB, 16 * MIB)


def http_query(fault, size, rng):
    kib = max(size // KIB, 1)
    if fault == "drop":
        return "drop=%d" % max(kib // rng.randint(3, 8), 16)
    if fault == "reset":
        return "drop=%d&rst=1" % max(kib // rng.randint(2, 5), 16)
    if fault == "stall":
        return "stall=8&stallat=%d" % max(size // rng.randint(2, 6), 1)
    if fault == "slowhead":
        return "stallhead=%d" % rng.choice((1, 2, 6))
    if fault == "refuse503":
        return "failcount=%d" % rng.randint(1, 3)
    if fault == "norange":
        return "norange=1"
    if fault == "lielength":
        return "lielength=%d" % (size * 2 + 1000)
    if fault == "badrange":
        return "badrange=%s" % rng.choice(("none", "zero"))
    if fault == "missing":
        return "status=404"
    return ""


def plan(args):
    rng = random.Random(args.seed)
    www = os.path.join(args.out, "www")
    os.makedirs(www, exist_ok=True)
    names = list(FAULTS)
    weights = [FAULTS[n][0] for n in names]
    tasks = []
    for i in range(args.tasks):
        profile = "socks" if i % 3 == 2 else "direct"
        scheme = rng.choice(("http", "https", "ftp"))
        protocol = "f" if scheme == "ftp" else "h"
        while True:
            fault = rng.choices(names, weights)[0]
            if protocol in FAULTS[fault][1]:
                break
        size = pick_size(rng)
        name = "t%03d-%s-%s.bin" % (i, scheme, fault)
        data = rng.randbytes(size)
        if fault != "missing":
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
        if scheme == "ftp":
            port = {"norest": args.ftp_norest, "liesize": args.ftp_lie,
                    "drop": args.ftp_drop}.get(fault, args.ftp_clean)
            if fault == "down":
                port = args.refused
            url = "ftp://127.0.0.1:%d/%s" % (port, name)
        else:
            port = args.http if scheme == "http" else args.https
            if fault == "down":
                port = args.refused
            query = http_query(fault, size, rng)
            url = "%s://127.0.0.1:%d/%s%s" % (scheme, port, name, "?" + query if query else "")
        tasks.append({"url": url, "name": name, "scheme": scheme, "fault": fault,
                      "outcome": FAULTS[fault][2], "size": size, "profile": profile,
                      "sha256": hashlib.sha256(data).hexdigest()})
    with open(os.path.join(args.out, "plan.json"), "w") as f:
        json.dump(tasks, f, indent=1)
    for profile in ("direct", "socks"):
        with open(os.path.join(args.out, profile + ".txt"), "w") as f:
            for t in tasks:
                if t["profile"] == profile:
                    f.write(t["url"] + "\n")
        total = sum(t["size"] for t in tasks if t["profile"] == profile)
        print("%s %d" % (profile, total))


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def check(args):
    with open(args.plan) as f:
        tasks = json.load(f)
    problems = []
    outcomes = collections.Counter()
    by_fault = collections.defaultdict(collections.Counter)
    verified_bytes = 0
    for profile, list_path, stderr_path in args.profile:
        with open(list_path) as f:
            listed = json.load(f)
        with open(stderr_path, errors="replace") as f:
            errors = f.read()
        failures = dict(re.findall(r"^kestrix-cli: Failed \[(-?\d+)\] [^\n]*?: (.+)$",
                                   errors, re.M))
        mine = [t for t in tasks if t["profile"] == profile]
        by_url = collections.defaultdict(list)
        for entry in listed:
            by_url[entry["address"]].append(entry)
        planned = {t["url"] for t in mine}
        for url in by_url:
            if url not in planned:
                problems.append("%s: a task nobody added: %s" % (profile, url))
        for t in mine:
            entries = by_url.get(t["url"], [])
            if len(entries) != 1:
                problems.append("%s: %s is in the database %d times" %
                                (profile, t["url"], len(entries)))
                continue
            e = entries[0]
            state = e["state"]
            outcomes[state] += 1
            by_fault[t["fault"]][state] += 1
            if state == "complete":
                path = os.path.join(e["folder"], e["name"])
                if t["outcome"] == "fail":
                    problems.append("%s completed although it cannot: %s" % (t["url"], path))
                elif not os.path.isfile(path):
                    problems.append("%s completed but %s is not there" % (t["url"], path))
                elif sha256_of(path) != t["sha256"]:
                    problems.append("%s completed with other bytes than its source (%s, %d "
                                    "bytes, source %d)" % (t["url"], path,
                                                           os.path.getsize(path), t["size"]))
                else:
                    verified_bytes += t["size"]
            elif state == "failed":
                reason = failures.get(str(e["id"]), "").strip()
                if not reason:
                    problems.append("%s failed without saying why" % t["url"])
                if t["outcome"] == "complete":
                    problems.append("%s (no fault) failed: %s" % (t["url"], reason))
    print("tasks %d: %s" % (len(tasks), ", ".join("%s %d" % kv for kv in sorted(outcomes.items()))))
    print("completed bytes verified by sha256: %d" % verified_bytes)
    for fault in FAULTS:
        if by_fault[fault]:
            print("  %-10s %s" % (fault, ", ".join("%s %d" % kv
                                                  for kv in sorted(by_fault[fault].items()))))
    for p in problems:
        print("PROBLEM: " + p)
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("plan")
    p.add_argument("--out", required=True)
    p.add_argument("--tasks", type=int, default=200)
    p.add_argument("--seed", type=int, default=1)
    for port in ("http", "https", "ftp-clean", "ftp-drop", "ftp-norest", "ftp-lie", "refused"):
        p.add_argument("--" + port, type=int, required=True)
    c = sub.add_parser("check")
    c.add_argument("--plan", required=True)
    c.add_argument("--profile", nargs=3, action="append", required=True,
                   metavar=("NAME", "LIST_JSON", "STDERR"))
    args = parser.parse_args()
    if args.command == "plan":
        plan(args)
        return 0
    return check(args)


if __name__ == "__main__":
    sys.exit(main())
