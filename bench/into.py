"""decode_into against decode_frame, and Screens in two threads against one.

    python bench/into.py [--repeat N]      (bench/run.py includes these rows)

The rows of bench/run.py for decode_into (positioned macroblocks, screen updates,
whole 1920x1080 DCT frames, each applied onto a picture that already holds the
frame) and the throughput of two threads applying whole frames to a Screen each
against one thread, measured in this one process, medians of candidates taking
turns; the ratio is decode_frame's median over decode_into's (above 1.0 means
decode_into is faster). The kernel sets are those CORVANE_KERNELS chooses.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from run import dct_frames, into_rows, kernel_sets, machine, screen_threads  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=41, help="samples per candidate (default 41)")
    ap.add_argument("--no-threads", action="store_true", help="leave out the Screens in threads")
    args = ap.parse_args()
    frames = [f for f in dct_frames() if f[2] == 1920]
    rows = into_rows(args.repeat, frames)
    sets = kernel_sets()
    print(f"\n## kernels: decode {sets['decode']}, encode {sets['encode']}\n\n{machine()}\n")
    print("| case | ours (median) | peer | peer (median) | ratio peer/ours |")
    print("|---|---:|---|---:|---:|")
    ref = None
    for case, ours, peer, peer_ns in rows:
        ref = ours if ours is not None else ref
        ours_s = f"{ours / 1e3:,.1f} us" if ours is not None else ""
        print(f"| {case} | {ours_s} | {peer} | {peer_ns / 1e3:,.1f} us | {peer_ns / ref:.2f} |")
    if not args.no_threads:
        print("\nScreen.apply, two threads against one (throughput ratio):")
        for label, frame, w, h, _ in frames:
            ratio, reference = screen_threads(frame, w, h, args.repeat)
            print(f"- {label}: {ratio:.2f}x (SHA-256 of as many bytes, in the same turns: {reference:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
