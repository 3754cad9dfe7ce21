#!/usr/bin/env python3
"""Kills pagetrove at random moments and checks that nothing of the user's is lost and that a
rerun ends as a clean run does. Used by scripts/torture.sh and by CTest (a few rounds).

  torture.py --pagetrove BIN --server FAULT_SERVER [--rounds N] [--together N] [--seed S]
             [--keep]

The working directory holds small lists (with a 404, a body reset mid-way, blank and "pdf"
lines), a list of a few large pages, a list with an older archive, a list whose lines time
out, a list without an extension, a user's own thesis.zip beside thesis.txt, a user's own
directory mine/ beside mine.txt, and the run's standard output and error go to run.log in it.

First one clean run gives the reference. Then each round copies the directory afresh, starts
pagetrove (in --together rounds two at once), sends SIGKILL (or SIGINT, or SIGINT twice) at a
random moment and checks at once:
  - the user's files and the lists are as they were, byte for byte;
  - an older archive is either intact or a complete archive equal to the reference's;
  - every other archive there is complete and equal to the reference's; a hidden one
    (".pagetrove-partial-...", caught while being named) is debris for the rerun to remove;
  - after a clean stop by one SIGINT, no directory or claim of ours is left.
Then it reruns pagetrove to completion and checks: every list's archive equals the
reference's by content (index lines and page bytes, as page numbers follow arrival), the user's
files are as they were, nothing hidden of ours is left, the log entries of the rerun are the
reference's (plus at most one "removed ... left by an earlier run" entry per list), and the
summary's totals match the archives and the log.
Prints the figures (rounds, kills per signal and stage, problems) and exits 1 on any problem.
"""
import argparse
import collections
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

LEFTOVER = ", left by an earlier run that did not finish; fetching the list afresh"
ARCHIVED_LISTS = ["big.txt", "old.txt", "s1.txt", "s2.txt", "s3.txt", "slow.txt", "urls"]
USER_FILES = ["thesis.txt", "thesis.zip", "mine.txt", "mine/notes.txt"]


def dir_name(fname):
    return fname.split(".", 1)[0]


def make_lists(root, port):
    base = f"http://127.0.0.1:{port}"
    lists = {}
    for n in range(1, 4):
        lines = []
        for i in range(24):
            lines.append(f"{base}/ok/s{n}/{i}" + ("z" if i % 5 == 3 else ""))
            if i == 7:
                lines += ["", f"{base}/missing/s{n}/7", f"{base}/reset-body/s{n}/7", f"{base}/ok/s{n}/report.pdf"]
        lists[f"s{n}.txt"] = lines
    lists["big.txt"] = [f"{base}/big/{kib}/{i}" for i, kib in enumerate([1536, 1024, 768, 512])]
    lists["old.txt"] = [f"{base}/ok/old/{i}" for i in range(12)]
    lists["slow.txt"] = [f"{base}/stall-head/slow/{i}" for i in range(4)] + [f"{base}/ok/slow/{i}" for i in range(3)]
    lists["urls"] = [f"{base}/ok/urls/{i}" for i in range(8)]
    lists["mine.txt"] = [f"{base}/ok/mine/{i}" for i in range(3)]
    for name, lines in lists.items():
        with open(os.path.join(root, name), "w") as f:
            f.write("\r\n".join(lines) + "\r\n" if name == "s2.txt" else "\n".join(lines) + "\n")
    with open(os.path.join(root, "thesis.txt"), "w") as f:
        f.write("My thesis\nChapter one: on lists\n")
    with zipfile.ZipFile(os.path.join(root, "thesis.zip"), "w") as z:
        z.writestr("thesis/", "")
        z.writestr("thesis/index.txt", "my notes\n")
    os.mkdir(os.path.join(root, "mine"))
    with open(os.path.join(root, "mine", "notes.txt"), "w") as f:
        f.write("mine, not pagetrove's\n")


def run_to_end(binary, cwd, args, timeout=300):
    """Runs pagetrove with standard output and error in run.log inside cwd."""
    with open(os.path.join(cwd, "run.log"), "wb") as out:
        p = subprocess.run([binary] + args, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, open(os.path.join(cwd, "run.log"), "rb").read().decode(errors="replace")


def archive_content(path, name):
    """(sorted (url, page sha) pairs, problem or None) of a list's archive."""
    try:
        with zipfile.ZipFile(path) as z:
            if z.testzip() is not None:
                return None, f"{path}: bad entry"
            names = z.namelist()
            if not names or names[0] != name + "/" or names[-1] != name + "/index.txt":
                return None, f"{path}: entries {names[:2]}...{names[-1:]}"
            pairs = []
            for line in z.read(name + "/index.txt").decode(errors="replace").splitlines():
                url, _, page = line.rpartition(", ")
                if page not in names:
                    return None, f"{path}: index names a missing page: {line}"
                pairs.append((url, hashlib.sha256(z.read(page)).hexdigest()))
            if len(names) != len(pairs) + 2:
                return None, f"{path}: {len(names)} entries for {len(pairs)} index lines"
            return sorted(pairs), None
    except Exception as e:  # noqa: BLE001 - any reader failure is a broken archive
        return None, f"{path}: {e}"


def log_messages(path, skip_bytes=0):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        f.seek(skip_bytes)
        text = f.read().decode(errors="replace")
    return [line.split(" ", 3)[3] if line.count(" ") >= 3 else line for line in text.splitlines()]


def file_digests(root, names):
    out = {}
    for n in names:
        p = os.path.join(root, n)
        out[n] = hashlib.sha256(open(p, "rb").read()).hexdigest() if os.path.isfile(p) else None
    return out


def summary_of(output):
    totals = {}
    for line in output.splitlines():
        for key, prefix in (("fetched", "TOTAL FILES FETCHED: "), ("errors", "TOTAL ERRORS (check pagetrove.log for info): ")):
            if line.startswith(prefix):
                totals[key] = int(line[len(prefix):])
    return totals


class Torture:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.problems = []
        self.stats = collections.Counter()
        self.work = tempfile.mkdtemp(prefix="pagetrove-torture-", dir=args.tmp)

    def start_server(self):
        self.server_in_r, self.server_in_w = os.pipe()
        self.server = subprocess.Popen([self.args.server, "8000"], stdin=self.server_in_r, stdout=subprocess.PIPE)
        os.close(self.server_in_r)
        self.port = int(self.server.stdout.readline())

    def stop_server(self):
        os.close(self.server_in_w)
        self.server.wait(timeout=30)

    def setup(self):
        self.template = os.path.join(self.work, "template")
        os.mkdir(self.template)
        make_lists(self.template, self.port)
        self.lists = sorted(n for n in os.listdir(self.template) if os.path.isfile(os.path.join(self.template, n))
                            and n != "thesis.zip")
        # The older archive: what a run made of an earlier old.txt.
        older = os.path.join(self.work, "older")
        os.mkdir(older)
        with open(os.path.join(older, "old.txt"), "w") as f:
            f.write(f"http://127.0.0.1:{self.port}/ok/old/earlier\n")
        run_to_end(self.args.pagetrove, older, ["-q"])
        shutil.copy(os.path.join(older, "old.zip"), os.path.join(self.template, "old.zip"))
        self.user = file_digests(self.template, USER_FILES + self.lists + ["old.zip"])

        ref = os.path.join(self.work, "reference")
        shutil.copytree(self.template, ref, symlinks=True)
        start = time.monotonic()
        status, output = run_to_end(self.args.pagetrove, ref, self.pagetrove_args())
        self.ref_time = time.monotonic() - start
        self.ref = {}
        for fname in ARCHIVED_LISTS:
            content, problem = archive_content(os.path.join(ref, dir_name(fname) + ".zip"), dir_name(fname))
            if problem:
                sys.exit(f"the clean run did not archive {fname}: {problem}")
            self.ref[fname] = content
        self.ref_log = collections.Counter(log_messages(os.path.join(ref, "pagetrove.log")))
        self.ref_summary = summary_of(output)
        if status != 0 or len(self.ref_summary) != 2:
            sys.exit(f"the clean run ended with status {status}:\n{output[-2000:]}")
        print(f"reference: {len(self.lists)} lists, {self.ref_summary['fetched']} pages, "
              f"{self.ref_summary['errors']} errors, {sum(1 for m in self.ref_log if m.startswith('timed out'))} "
              f"timeouts, {self.ref_time:.2f} s")

    def pagetrove_args(self):
        # The stalled lines time out in every run; the limit leaves the large pages many times
        # the time they take in a sanitizer build on a loaded machine, so that no other line
        # times out in one run and not in another.
        return ["-q", "-t", "4", "-p", "4", "-r", "4"]

    def problem(self, round_no, text):
        self.problems.append(f"round {round_no}: {text}")

    def check_user_files(self, round_no, root, when):
        now = file_digests(root, USER_FILES + self.lists)
        for n, digest in now.items():
            if digest != self.user[n]:
                self.problem(round_no, f"{when}: {n} changed or missing")
        extra = set(os.listdir(os.path.join(root, "mine"))) - {"notes.txt"}
        if extra:
            self.problem(round_no, f"{when}: mine/ gained {sorted(extra)}")

    def check_at_kill(self, round_no, root, clean_stop):
        self.check_user_files(round_no, root, "at the kill")
        new_archives = 0
        for entry in sorted(os.listdir(root)):
            path = os.path.join(root, entry)
            if entry.endswith(".zip") and entry != "thesis.zip":
                fname = next((f for f in ARCHIVED_LISTS if dir_name(f) + ".zip" == entry), None)
                if fname is None:
                    self.problem(round_no, f"at the kill: unexpected archive {entry}")
                    continue
                if entry == "old.zip" and file_digests(root, ["old.zip"])["old.zip"] == self.user["old.zip"]:
                    self.stats["older archive intact at kill"] += 1
                    continue
                content, bad = archive_content(path, dir_name(fname))
                if bad:
                    self.problem(round_no, f"at the kill: half archive: {bad}")
                elif content != self.ref[fname]:
                    self.problem(round_no, f"at the kill: {entry} differs from the clean run's")
                else:
                    new_archives += 1
                    if entry == "old.zip":
                        self.stats["older archive replaced at kill"] += 1
            elif entry.startswith(".pagetrove-") or (os.path.isdir(path) and entry != "mine"):
                # An archive under its hidden name (killed while naming it, or the other run's
                # naming it now) is removed by the rerun like the rest.
                if clean_stop:
                    self.problem(round_no, f"after a clean stop: {entry} left")
                self.stats["debris entries at kill"] += 1
            elif entry not in self.lists and entry not in ("thesis.zip", "pagetrove.log", "run.log", "mine"):
                self.problem(round_no, f"at the kill: unexpected {entry}")
        self.stats[f"new archives complete at the kill: {new_archives} of {len(ARCHIVED_LISTS)}"] += 1

    def check_rerun(self, round_no, root, log_before, status, output):
        if status != 0:
            self.problem(round_no, f"rerun exit status {status}")
        if "Sanitizer" in output or "runtime error" in output:
            self.problem(round_no, "sanitizer report in the rerun's output")
        self.check_user_files(round_no, root, "after the rerun")
        pages = 0
        for fname, ref in self.ref.items():
            content, bad = archive_content(os.path.join(root, dir_name(fname) + ".zip"), dir_name(fname))
            if bad:
                self.problem(round_no, f"after the rerun: {bad}")
            elif content != ref:
                self.problem(round_no, f"after the rerun: {fname}'s archive differs from the clean run's")
            else:
                pages += len(content)
        left = sorted(e for e in os.listdir(root) if e.startswith(".") or
                      (os.path.isdir(os.path.join(root, e)) and e != "mine"))
        if left:
            self.problem(round_no, f"after the rerun: left behind {left}")
        messages = log_messages(os.path.join(root, "pagetrove.log"), log_before)
        leftovers = [m for m in messages if m.endswith(LEFTOVER)]
        self.stats["leftovers removed by the rerun"] += len(leftovers)
        per_list = collections.Counter(m.split(": removed ", 1)[0] for m in leftovers)
        if any(n > 1 for n in per_list.values()):
            self.problem(round_no, f"more than one leftover entry for a list: {per_list}")
        rest = collections.Counter(m for m in messages if not m.endswith(LEFTOVER))
        if rest != self.ref_log:
            self.problem(round_no, f"rerun log differs: extra {list((rest - self.ref_log).elements())[:3]}, "
                                   f"missing {list((self.ref_log - rest).elements())[:3]}")
        counted = sum(n for m, n in rest.items() if not m.startswith("timed out: "))
        totals = summary_of(output)
        if totals.get("fetched") != pages or totals.get("errors") != counted:
            self.problem(round_no, f"summary {totals} against {pages} pages in the archives and {counted} counted entries")

    def stage_of(self, root, output, ended):
        if ended:
            return "ended before the signal"
        entries = os.listdir(root)
        if any(e.startswith(".pagetrove-") and e.endswith(".dir") for e in entries):
            return "removing a directory"
        if any(os.path.isdir(os.path.join(root, e)) and not e.startswith(".") and e != "mine" for e in entries):
            return "fetching"
        if "------->" not in output:
            return "starting"
        return "between lists"

    def one_round(self, round_no, together):
        root = os.path.join(self.work, f"round-{round_no}")
        shutil.copytree(self.template, root, symlinks=True)
        how = self.rng.choices(["SIGKILL", "SIGINT", "SIGINT twice"], weights=[6, 2, 2])[0]
        # Half the kills come in the first quarter second, where lists start and the quick
        # ones are archived and removed.
        delay = self.rng.uniform(0, 0.25 if self.rng.random() < 0.5 else self.ref_time * 1.15)
        # Two runs at once cannot both write into the directory: each would read the other's
        # output as a list.
        out = open(os.path.join(self.work, f"round-{round_no}.first.log") if together else os.path.join(root, "run.log"), "wb")
        procs = [subprocess.Popen([self.args.pagetrove] + self.pagetrove_args(), cwd=root, stdout=out,
                                  stderr=subprocess.STDOUT)]
        if together:
            other_out = open(os.path.join(self.work, f"round-{round_no}.second.log"), "wb")
            procs.append(subprocess.Popen([self.args.pagetrove] + self.pagetrove_args(), cwd=root, stdout=other_out,
                                          stderr=subprocess.STDOUT))
        time.sleep(delay)
        victim = procs[self.rng.randrange(len(procs))]
        ended = victim.poll() is not None
        output_then = open(out.name, "rb").read().decode(errors="replace")
        stage = self.stage_of(root, output_then, ended)
        if how == "SIGKILL":
            victim.send_signal(signal.SIGKILL)
        else:
            victim.send_signal(signal.SIGINT)
            if how == "SIGINT twice":
                time.sleep(self.rng.uniform(0, 0.3))
                victim.send_signal(signal.SIGINT)
        for p in procs:
            try:
                p.wait(timeout=120)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                self.problem(round_no, "a run did not end within 120 s")
        out.close()
        victim_out = out.name if victim is procs[0] else other_out.name
        clean_stop = how == "SIGINT" and victim.returncode in (0, 130) and all(p.returncode in (0, 130) for p in procs)
        if how == "SIGINT" and victim.returncode == -signal.SIGINT and stage == "starting":
            stage = "starting, before the signal handlers"  # the default action: nothing was made yet
        elif (how == "SIGINT" and victim.returncode == -signal.SIGINT
              and "TOTAL TIME: " in open(victim_out, "rb").read().decode(errors="replace")):
            # The run had printed its summary and put the default handlers back: its work was done.
            stage = "after the summary, before the exit"
        elif how == "SIGINT" and victim.returncode not in (0, 130):
            self.problem(round_no, f"a run stopped by SIGINT ended with {victim.returncode}")
        self.stats[f"{how}: {stage}"] += 1
        if together:
            busy = 0
            for log in (os.path.join(self.work, f"round-{round_no}.second.log"), out.name):
                busy += open(log, "rb").read().decode(errors="replace").count("another pagetrove run is fetching into it now")
            self.stats["lists failed as busy in two runs at once"] += busy
        self.check_at_kill(round_no, root, clean_stop)

        log_before = os.path.getsize(os.path.join(root, "pagetrove.log")) if os.path.exists(
            os.path.join(root, "pagetrove.log")) else 0
        status, output = run_to_end(self.args.pagetrove, root, self.pagetrove_args())
        self.check_rerun(round_no, root, log_before, status, output)
        if not self.args.keep and not any(p.startswith(f"round {round_no}:") for p in self.problems):
            shutil.rmtree(root)

    def run(self):
        self.start_server()
        try:
            self.setup()
            plan = [(i, False) for i in range(self.args.rounds)]
            plan += [(self.args.rounds + i, True) for i in range(self.args.together)]
            for round_no, together in plan:
                self.one_round(round_no, together)
        finally:
            self.stop_server()
        print(f"rounds: {self.args.rounds} single, {self.args.together} with two runs at once (seed {self.args.seed})")
        for key, n in sorted(self.stats.items()):
            print(f"  {key}: {n}")
        for p in self.problems:
            print("PROBLEM: " + p)
        print("torture: " + ("OK" if not self.problems else f"{len(self.problems)} problems; kept {self.work}"))
        if not self.problems and not self.args.keep:
            shutil.rmtree(self.work)
        return 0 if not self.problems else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pagetrove", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--together", type=int, default=5)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--tmp", default=os.environ.get("TMPDIR", "/tmp"))
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.pagetrove = os.path.abspath(args.pagetrove)
    args.server = os.path.abspath(args.server)
    sys.exit(Torture(args).run())


if __name__ == "__main__":
    main()
