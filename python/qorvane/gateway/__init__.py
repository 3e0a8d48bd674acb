"""``qorvane serve``: a caching gateway in front of a model server.

app.py (the service), requests.py (what a request means to the cache),
formats.py (response shapes), tenants.py (namespaces, memories, engine
calls), memory.py (where memories live), keys.py (API keys), upstream.py
(the model server), metrics.py (Prometheus), command.py (the command line).

Importing this package imports nothing else, so the command line stays fast.
"""
