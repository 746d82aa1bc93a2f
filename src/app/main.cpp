/*
 * Hands argc and argv to PlumoApp::run and returns its exit status.
 */
#include "app/PlumoApp.h"

int main(int argc, char** argv) {
    return plumo::PlumoApp::run(argc, argv);
}
