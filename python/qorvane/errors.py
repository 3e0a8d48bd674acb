"""The one error type the command reports in a single line."""


class CliError(Exception):
    """A problem to report in one line, without a traceback."""
