# The mail relay benchmark's SMTP load program; bench/mail.sh runs it.
add_executable(mail_load ${CMAKE_CURRENT_SOURCE_DIR}/mail_load.cpp)
target_link_libraries(mail_load PRIVATE Threads::Threads)
