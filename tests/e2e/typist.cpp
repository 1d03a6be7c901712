// Types its argument into the window that has the keyboard focus as Unicode key events, the way
// an on-screen keyboard does. The whole-game test under wine types the codes with it: X key
// events reach a Windows program only for characters in the X keymap, and Cyrillic is not.
#include <windows.h>

#include <vector>

int wmain(int argc, wchar_t *argv[])
{
    if (argc != 2)
        return 2;
    std::vector<INPUT> inputs;
    for (const wchar_t *character = argv[1]; *character; ++character) {
        for (const DWORD flags :
             {DWORD(KEYEVENTF_UNICODE), DWORD(KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)}) {
            INPUT input = {};
            input.type = INPUT_KEYBOARD;
            input.ki.wScan = WORD(*character);
            input.ki.dwFlags = flags;
            inputs.push_back(input);
        }
    }
    const UINT sent = SendInput(UINT(inputs.size()), inputs.data(), sizeof(INPUT));
    return sent == inputs.size() ? 0 : 1;
}
