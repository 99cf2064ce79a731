// The straightforward stream transcription that tarnwick is measured
// against: the same bytes, a flush per line, no error handling.

#include <fstream>
#include <iostream>

int main()
{
    std::cout << "Tarnwick - Start" << std::endl;
    std::ifstream fileIn("connected_poles.txt");
    std::ofstream fileOut("solution.txt");
    int a = 0;
    int b = 0;
    while (fileIn >> a >> b)
        fileOut << "{ " << a << " , " << b << " },  " << std::endl;
    fileIn.close();
    fileOut.close();
    return 0;
}
