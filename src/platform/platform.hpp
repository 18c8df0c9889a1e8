// What the library needs from the operating system, behind one small layer.
#pragma once

// There is no load notification on Linux, so there are no thread notifications to switch off.
