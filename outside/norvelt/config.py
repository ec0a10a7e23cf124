"""Process-wide settings of the cell framework."""

import os

# Called to show a cell in a viewer; the host application installs its own.
show_function = None

n_threads = os.cpu_count() or 1
