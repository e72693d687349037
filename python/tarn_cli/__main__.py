import sys

from tarn_cli.cli import main

sys.exit(main())
