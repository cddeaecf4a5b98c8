#pragma once

class TForm_Main;

// Whether the window's download has shown received bytes: it is running and its progress no
// longer reads zero. Tests and benchmarks act mid-transfer from this point on.
bool receivingBytes(const TForm_Main &window);
