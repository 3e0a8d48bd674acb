"""qorvane: answer questions over documents with a local model server, reusing
what it already knows.

The reuse engine itself is the extension module ``qorvane_reuse``; this package
holds the ``qorvane`` command, the embedded default model server and the
demo's sample documents.
"""

__version__ = "0.2.0"
