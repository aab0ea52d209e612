"""The one exception type of kvxcps."""


class Error(RuntimeError):
    """A call of the component failed.

    Attributes:
        hresult: the HRESULT the component returned, as an unsigned 32-bit number
            (0x80004005 is E_FAIL).
        action: the action or step that failed ("Browse", "DownloadFile").
        message: the reason, from the component's error record or the transfer's outcome
            ("701 No such object"); '' when the component gave none.
    """

    def __init__(self, text: str, hresult: int, action: str, message: str) -> None:
        super().__init__(text)
        self.hresult = hresult
        self.action = action
        self.message = message
