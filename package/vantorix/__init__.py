"""The vantorix package: the one version of the project."""

__version__ = "0.1.0"
