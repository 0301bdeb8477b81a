"""What a run of `korvex sample` tells its user: a progress bar over meshes with the counts so far, each failure
with its cause as it happens, a log file of every outcome, and the summary at the end."""

from __future__ import annotations

import dataclasses
import datetime
import json
import os
import pathlib
import sys
import time

from .runner import Outcome

STATUSES = ("done", "skipped", "failed", "interrupted")


class Tally:
    """Counts outcomes, shows them on a progress bar (tqdm, on standard error) and prints the summary."""

    def __init__(self, total: int, progress: bool = True):
        from tqdm import tqdm

        self.counts = dict.fromkeys(STATUSES, 0)
        self.failures: list[Outcome] = []
        self.reoriented: list[Outcome] = []  # meshes whose faces disagreed or faced inward
        self._start = time.perf_counter()
        self._bar = tqdm(total=total, unit="mesh", disable=not progress, file=sys.stderr, dynamic_ncols=True)

    def add(self, outcome: Outcome) -> None:
        self.counts[outcome.status] += 1
        if outcome.status == "failed":
            self.failures.append(outcome)
            self._bar.write(f"failed: {outcome.name}: {outcome.message}", file=sys.stderr)
        if outcome.details.get("consistently_oriented") is False:
            self.reoriented.append(outcome)
        self._bar.set_postfix(self._shown_counts(), refresh=False)
        self._bar.update()

    def _shown_counts(self) -> dict[str, int]:
        """The counts, without "interrupted" while there are none."""
        return {status: count for status, count in self.counts.items() if count or status != "interrupted"}

    def close(self, ending: str = "finished") -> None:
        self._bar.close()
        seconds = time.perf_counter() - self._start
        counts = ", ".join(f"{count} {status}" for status, count in self._shown_counts().items())
        total = self._bar.total
        left = total - sum(self.counts.values())
        print(f"{ending} in {seconds:.1f} s: {counts}" + (f", {left} not started" if left else "")
              + f" (of {total} meshes)")
        for outcome in self.failures:
            print(f"  failed {outcome.name}: {outcome.message}")
        for outcome in self.reoriented:
            print(f"  orientation of {outcome.name}: {outcome.details['orientation']}")


class RunLog:
    """Appends one JSON object per outcome (time, name, status, seconds, cause, figures) to a log file, one line
    each, written whole."""

    def __init__(self, path: pathlib.Path):
        self.path = pathlib.Path(path)

    def write(self, outcome: Outcome) -> None:
        record = {"time": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                  **dataclasses.asdict(outcome)}
        self.path.parent.mkdir(parents=True, exist_ok=True)
        line = (json.dumps(record) + "\n").encode("utf-8")
        # Never through a symbolic link, which could lead out of the output directory.
        descriptor = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o644)
        try:
            os.write(descriptor, line)  # one append: lines of runs that share the log never mix
        finally:
            os.close(descriptor)
