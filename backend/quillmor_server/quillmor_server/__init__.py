"""Quillmor Desktop's local processing server."""
