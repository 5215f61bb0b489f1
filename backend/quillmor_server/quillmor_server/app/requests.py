"""How every processing route reads its JSON request and words its refusals."""
import json

from fastapi import Request
from fastapi.responses import JSONResponse


class RequestError(ValueError):
    """A request refused before any work starts; its text is shown to the user."""


async def json_object(request: Request) -> dict:
    """The request body as a JSON object, or RequestError with the sentence the page shows."""
    try:
        body = json.loads(await request.body())
    except ValueError as error:
        raise RequestError("The request is not JSON.") from error
    if not isinstance(body, dict):
        raise RequestError("The request must be a JSON object.")
    return body


def refused(error: Exception | str, status: int = 400) -> JSONResponse:
    return JSONResponse({"detail": str(error)}, status_code=status)


def unavailable(detail: str) -> JSONResponse:
    """The answer of a route whose libraries are missing from this installation."""
    return JSONResponse({"detail": detail}, status_code=503)
