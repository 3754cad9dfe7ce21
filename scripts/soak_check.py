#!/usr/bin/env python3
"""Lists for a soak run, and the check of what the run left. Used by scripts/soak.sh.

  soak_check.py make RUN_DIR PORT URLS LISTS FAULT_PERCENT
  soak_check.py check RUN_DIR WORK_DIR EXIT_STATUS

make writes the lists into RUN_DIR and RUN_DIR/../manifest.json (each URL's kind of fault).
check accounts for every line: each fetchable URL must end as its kind requires (table below)
and appear at most once in the index and once in the log; TOTAL FILES FETCHED must equal the
pages in the archives, TOTAL ERRORS the counted log entries; every list is archived, no list
directory or temporary archive is left, the lists are unchanged, no sanitizer wrote a report,
no password reaches the output, and the descriptors open at exit (after main has returned) are those open at start.
"""
import collections
import hashlib
import json
import os
import random
import re
import sys
import zipfile

# What each kind of line must end as: "page" (index line, no log entry), "error" (counted log
# entry, no page), "page+error" (the page stays, with a counted entry for its broken body),
# "timeout" (a "timed out" entry, uncounted; a page may stand if the headers had come).
EXPECTED = {
    "ok": {"page"},
    "missing": {"page"},
    "reset-head": {"error"},
    "loop": {"error"},
    "reset-body": {"page+error"},
    "short": {"page+error"},
    "bad-chunk": {"page+error"},
    "bad-gzip": {"page+error"},
    "stall-head": {"timeout"},
    "stall-body": {"timeout", "page+timeout"},
}
FAULTS = [k for k in EXPECTED if k != "ok"]
# Lines are told apart by their host and path: the user information is masked in the output.
URL_RE = re.compile(r"127\.0\.0\.1:\d+/[a-z-]+/\d+/\d+z?")
PASSWORD = "soak-secret"
SUMMARY_RE = {
    "fetched": re.compile(r"^TOTAL FILES FETCHED: (\d+)$", re.M),
    "errors": re.compile(r"^TOTAL ERRORS \(check pagetrove\.log for info\): (\d+)$", re.M),
}


def make(run_dir, port, urls, lists, percent):
    rng = random.Random(20261221)
    manifest = {"urls": {}, "lists": {}}
    for i in range(lists):
        name = f"list-{i:02d}.txt"
        count = urls // lists + (1 if i < urls % lists else 0)
        lines = []
        for n in range(count):
            kind = rng.choice(FAULTS) if rng.random() * 100 < percent else "ok"
            where = f"127.0.0.1:{port}/{kind}/{i}/{n}" + ("z" if kind == "ok" and n % 10 == 3 else "")
            manifest["urls"][where] = kind
            # Some lines carry a password, which must never be printed, logged or indexed.
            lines.append(f"http://{'user:' + PASSWORD + '@' if n % 7 == 2 else ''}{where}")
            if n == count // 2:
                lines += ["", "   ", f"http://127.0.0.1:{port}/ok/{i}/report.PDF"]  # skipped
        data = ("\n".join(lines) + "\n").encode()
        with open(os.path.join(run_dir, name), "wb") as f:
            f.write(data)
        manifest["lists"][name] = hashlib.sha256(data).hexdigest()
    with open(os.path.join(run_dir, "..", "manifest.json"), "w") as f:
        json.dump(manifest, f)


def check(run_dir, work_dir, exit_status):
    problems = []
    with open(os.path.join(work_dir, "manifest.json")) as f:
        manifest = json.load(f)
    kinds = manifest["urls"]
    stdout = open(os.path.join(work_dir, "stdout"), errors="replace").read()

    if exit_status != 0:
        problems.append(f"exit status {exit_status}")
    stderr = open(os.path.join(work_dir, "stderr"), errors="replace").read()
    if stderr:
        problems.append(f"standard error not empty: {stderr.splitlines()[0]}")
    summary = {}
    for key, pattern in SUMMARY_RE.items():
        m = pattern.search(stdout)
        if m:
            summary[key] = int(m.group(1))
        else:
            problems.append(f"no summary line for {key}")

    pages = collections.Counter()
    page_entries = 0
    for name, digest in manifest["lists"].items():
        with open(os.path.join(run_dir, name), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != digest:
                problems.append(f"{name} changed")
        base = name.rsplit(".", 1)[0]
        if os.path.exists(os.path.join(run_dir, base)):
            problems.append(f"directory {base} left behind")
        archive = os.path.join(run_dir, base + ".zip")
        if not os.path.exists(archive):
            problems.append(f"no archive {base}.zip")
            continue
        with zipfile.ZipFile(archive) as z:
            names = set(z.namelist())
            page_entries += sum(1 for n in names if n.endswith(".html"))
            for line in z.read(base + "/index.txt").decode(errors="replace").splitlines():
                url, _, page = line.rpartition(", ")
                if page not in names:
                    problems.append(f"index names a missing page: {line}")
                if PASSWORD in line:
                    problems.append(f"password in {base}/index.txt")
                m = URL_RE.search(url)
                pages[m.group(0) if m else url] += 1
    for entry in os.listdir(run_dir):
        if entry.startswith(".") or entry.endswith(".partial"):
            problems.append(f"left behind: {entry}")

    counted = collections.Counter()
    timeouts = collections.Counter()
    counted_total = 0
    unmatched = []
    log_path = os.path.join(run_dir, "pagetrove.log")
    log_text = open(log_path, errors="replace").read()
    for where, text in (("the log", log_text), ("standard output", stdout)):
        if PASSWORD in text:
            problems.append(f"password in {where}")
    for line in log_text.splitlines():
        message = line.split(" ", 3)[3] if line.count(" ") >= 3 else line
        m = URL_RE.search(message)
        if message.startswith("timed out: "):
            if m:
                timeouts[m.group(0)] += 1
            continue
        counted_total += 1
        if m:
            counted[m.group(0)] += 1
        else:
            unmatched.append(message)

    # Each URL's outcome, and the outcomes per kind.
    by_kind = collections.defaultdict(collections.Counter)
    wrong = collections.defaultdict(list)
    for url, kind in kinds.items():
        parts = []
        if pages[url]:
            parts.append("page" if pages[url] == 1 else f"page*{pages[url]}")
        if counted[url]:
            parts.append("error" if counted[url] == 1 else f"error*{counted[url]}")
        if timeouts[url]:
            parts.append("timeout" if timeouts[url] == 1 else f"timeout*{timeouts[url]}")
        outcome = "+".join(parts) or "nothing"
        by_kind[kind][outcome] += 1
        if outcome not in EXPECTED[kind]:
            wrong[kind].append(url)
    stray = [u for u in list(pages) + list(counted) + list(timeouts) if u not in kinds]
    if stray:
        problems.append(f"{len(stray)} pages or log entries for URLs not in any list, e.g. {stray[0]}")

    print("line outcomes per kind (expected in brackets):")
    for kind in EXPECTED:
        outcomes = ", ".join(f"{o} {n}" for o, n in sorted(by_kind[kind].items()))
        mark = "" if not wrong[kind] else f"   <-- {len(wrong[kind])} not as expected, e.g. {wrong[kind][0]}"
        print(f"  {kind:11} [{'/'.join(sorted(EXPECTED[kind]))}] {outcomes or '-'}{mark}")
        if wrong[kind]:
            problems.append(f"{kind}: {len(wrong[kind])} lines not as expected")

    index_lines = sum(pages.values())
    print(f"URLs {len(kinds)}; index lines {index_lines}; page entries {page_entries}; "
          f"counted log entries {counted_total}; timeouts {sum(timeouts.values())}")
    print(f"TOTAL FILES FETCHED {summary.get('fetched')}; TOTAL ERRORS {summary.get('errors')}")
    if summary.get("fetched") != index_lines:
        problems.append(f"TOTAL FILES FETCHED {summary.get('fetched')} != index lines {index_lines}")
    if index_lines != page_entries:
        problems.append(f"index lines {index_lines} != page entries {page_entries}")
    if summary.get("errors") != counted_total:
        problems.append(f"TOTAL ERRORS {summary.get('errors')} != counted log entries {counted_total}")
    for message in unmatched[:5]:
        problems.append(f"counted log entry for no line: {message}")

    reports = [f for f in os.listdir(work_dir) if f.startswith("sanitizer")]
    print(f"sanitizer reports: {len(reports)}")
    for report in reports:
        text = open(os.path.join(work_dir, report), errors="replace").read()
        first = next((l for l in text.splitlines() if "Sanitizer" in l or "runtime error" in l), "?")
        problems.append(f"sanitizer report {report}: {first.strip()}")

    fds = {"start": [], "end": []}
    current = None
    if os.path.exists(os.path.join(work_dir, "fds")):
        for line in open(os.path.join(work_dir, "fds")).read().splitlines():
            if line in fds:
                current = line
            elif current:
                fds[current].append(line.split(" ", 1)[1] if " " in line else "")
    start = collections.Counter(fds["start"])
    end = collections.Counter(fds["end"])
    print(f"descriptors at start {sum(start.values())}, at exit {sum(end.values())}")
    if not fds["end"]:
        problems.append("no descriptor sample at exit")
    extra = end - start
    if extra:
        problems.append("descriptors open at exit that were not at start: " +
                        ", ".join(f"{t} x{n}" for t, n in extra.most_common(5)))

    for p in problems:
        print("PROBLEM: " + p)
    print("soak: " + ("OK" if not problems else f"{len(problems)} problems"))
    return 0 if not problems else 1


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))
    else:
        sys.exit(check(sys.argv[2], sys.argv[3], int(sys.argv[4])))
