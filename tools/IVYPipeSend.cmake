# IVYPipeSend: sends one pipe frame and prints the acknowledgement and any answer.
add_executable(IVYPipeSend ${CMAKE_CURRENT_LIST_DIR}/IVYPipeSend.cpp)
target_link_libraries(IVYPipeSend PRIVATE ivy_ipc)
