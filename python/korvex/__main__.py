"""python -m korvex: the korvex command."""

import sys

from .cli import main

sys.exit(main())
