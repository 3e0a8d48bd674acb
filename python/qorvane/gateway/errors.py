"""Errors the gateway answers with: one JSON shape for every status."""

from __future__ import annotations

from starlette.responses import JSONResponse


class ApiError(Exception):
    """A request that ends in an error response.

    `kind` is the machine-readable type ("invalid_request_error",
    "upstream_error", ...); `message` is one line for people and never holds a
    credential or a request body.
    """

    def __init__(self, status: int, message: str, kind: str = "invalid_request_error",
                 headers: dict | None = None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.kind = kind
        self.headers = dict(headers or {})

    def response(self, extra_headers: dict | None = None) -> JSONResponse:
        headers = dict(self.headers)
        if extra_headers:
            headers.update(extra_headers)
        return error_response(self.status, self.message, self.kind, headers)


def error_response(status: int, message: str, kind: str, headers: dict | None = None) -> JSONResponse:
    return JSONResponse({"error": {"code": status, "message": message, "type": kind}},
                        status_code=status, headers=headers)
