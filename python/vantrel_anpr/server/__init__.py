"""The recognition server: ``python -m vantrel_anpr.server`` starts it."""
