// GoogleTest with a QApplication, for the window tests and the whole-window tests: offscreen
// unless the environment names another platform.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv52"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
