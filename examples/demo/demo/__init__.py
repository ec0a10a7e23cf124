"""Cells of the demo project."""
