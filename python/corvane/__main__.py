"""`python -m corvane`: the same command as `corvane`."""

import sys

from corvane.cli import main

if __name__ == "__main__":
    sys.exit(main())
