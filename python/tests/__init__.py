"""Tests of the karvo module; run with `python3 -m unittest discover -v` from python/."""
